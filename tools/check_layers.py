#!/usr/bin/env python3
"""check_layers.py: fails when a source file includes a header of a library
that its own library does not declare as one below it.

The build writes the declarations (CMakeLists.txt, mk_library) into a layers
file, one directive a line:

    unit NAME DIR [FILE...]   NAME owns DIR, or only the FILEs given
    depends NAME LIB...       NAME's code may include LIB and what LIB may
    test-depends NAME LIB...  NAME's tests may also include LIB and below
    upward FILE LIB           FILE may include LIB although LIB is above it
    generated PREFIX LIB      quoted includes starting with PREFIX are LIB's
                              generated headers

Files whose name ends in _test.cc, _fuzz.cc, _bench.cc or _testing.h, and
files under a testdata/ or test/ folder, are tests: they may include what
their library may, what its test dependencies may, and the libraries its
upward files reach. Library code never includes a test file.

Only quoted includes are read; system headers are not ours to place. An
upward exception that no longer matches any include is an error too, so the
list in the README's Layout section stays true.

    check_layers.py --root SOURCE_DIR --layers LAYERS_FILE [--stamp FILE]
    check_layers.py --self-test
"""

import argparse
import os
import re
import sys
import tempfile

SOURCE_SUFFIXES = (".h", ".cc", ".inc")
TEST_NAME = re.compile(r"(_test\.cc|_fuzz\.cc|_bench\.cc|_testing\.h)$")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


class Layers:
    def __init__(self):
        self.dirs = {}          # unit -> folder
        self.files = {}         # unit -> set of files, for units given FILEs
        self.depends = {}       # unit -> [unit]
        self.test_depends = {}  # unit -> [unit]
        self.upward = {}        # file -> set of units
        self.generated = []     # (prefix, unit)
        self.errors = []

    def parse(self, text):
        for number, line in enumerate(text.splitlines(), 1):
            words = line.split("#", 1)[0].split()
            if not words:
                continue
            kind, args = words[0], words[1:]
            if kind == "unit" and len(args) >= 2:
                self.dirs[args[0]] = args[1].rstrip("/")
                if len(args) > 2:
                    self.files[args[0]] = set(args[2:])
                self.depends.setdefault(args[0], [])
                self.test_depends.setdefault(args[0], [])
            elif kind == "depends" and args:
                self.depends.setdefault(args[0], []).extend(args[1:])
            elif kind == "test-depends" and args:
                self.test_depends.setdefault(args[0], []).extend(args[1:])
            elif kind == "upward" and len(args) == 2:
                self.upward.setdefault(args[0], set()).add(args[1])
            elif kind == "generated" and len(args) == 2:
                self.generated.append((args[0], args[1]))
            else:
                self.errors.append(f"layers file line {number}: cannot read '{line.strip()}'")
        for unit, deps in list(self.depends.items()) + list(self.test_depends.items()):
            for dep in deps:
                if dep not in self.dirs:
                    self.errors.append(f"{unit} names {dep}, which is no library")
        for path, units in self.upward.items():
            for unit in units:
                if unit not in self.dirs:
                    self.errors.append(f"upward {path} names {unit}, which is no library")
        for prefix, unit in self.generated:
            if unit not in self.dirs:
                self.errors.append(f"generated {prefix} names {unit}, which is no library")
        self.check_acyclic()

    def check_acyclic(self):
        state = {}

        def visit(unit, path):
            if state.get(unit) == "done":
                return
            if state.get(unit) == "open":
                cycle = path[path.index(unit):] + [unit]
                self.errors.append("the declared dependencies form a cycle: " + " -> ".join(cycle))
                return
            state[unit] = "open"
            for dep in self.depends.get(unit, []):
                visit(dep, path + [unit])
            state[unit] = "done"

        for unit in sorted(self.depends):
            visit(unit, [])

    def closure(self, units):
        seen = set()
        stack = list(units)
        while stack:
            unit = stack.pop()
            if unit in seen:
                continue
            seen.add(unit)
            stack.extend(self.depends.get(unit, []))
        return seen


def is_test_file(path):
    parts = path.split("/")
    return bool(TEST_NAME.search(path)) or "testdata" in parts[:-1] or "test" in parts[:-1]


def owner_table(layers, root):
    """Every source file of every unit, mapped to its unit."""
    owner = {}
    claimed = set()
    for unit, files in layers.files.items():
        for path in files:
            owner[path] = unit
            claimed.add(path)
    for unit, folder in layers.dirs.items():
        if unit in layers.files:
            continue
        base = os.path.join(root, folder)
        for dirpath, dirnames, filenames in os.walk(base):
            dirnames.sort()
            for name in filenames:
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                path = os.path.relpath(os.path.join(dirpath, name), root).replace(os.sep, "/")
                if path not in claimed:
                    owner[path] = unit
    return owner


def place(include, path, root, owner, layers):
    """The unit that holds the included file, or None when it is nobody's."""
    here = os.path.dirname(path)
    for candidate in (os.path.normpath(os.path.join(here, include)), os.path.normpath(include)):
        candidate = candidate.replace(os.sep, "/")
        if os.path.isfile(os.path.join(root, candidate)):
            return candidate, owner.get(candidate)
    for prefix, unit in layers.generated:
        if include.startswith(prefix):
            return include, unit
    return include, None


def check(root, layers):
    problems = list(layers.errors)
    if problems:
        return problems
    owner = owner_table(layers, root)
    used_upward = set()
    for path in sorted(owner):
        unit = owner[path]
        test = is_test_file(path)
        allowed = layers.closure(layers.depends[unit])
        if test:
            reach = set(layers.depends[unit]) | set(layers.test_depends[unit])
            for upward_path, units in layers.upward.items():
                if owner.get(upward_path) == unit:
                    reach |= units
            allowed = layers.closure(reach)
        allowed.add(unit)
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            lines = f.readlines()
        for number, line in enumerate(lines, 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            include = m.group(1)
            target, target_unit = place(include, path, root, owner, layers)
            where = f"{path}:{number}"
            if target_unit is None:
                problems.append(f'{where}: "{include}" belongs to no library')
                continue
            if not test and target in owner and is_test_file(target):
                problems.append(f'{where}: library code includes the test file "{include}"')
                continue
            if target_unit in allowed:
                continue
            if not test and target_unit in layers.upward.get(path, set()):
                used_upward.add((path, target_unit))
                continue
            problems.append(f'{where}: "{include}" is in {target_unit}, which {unit} does not build on '
                            f'(declare it below {unit}, or list the file as an upward include)')
    for path, units in sorted(layers.upward.items()):
        if path not in owner:
            problems.append(f"upward {path}: no such source file")
            continue
        for unit in sorted(units):
            if (path, unit) not in used_upward:
                problems.append(f"upward {path} {unit}: the file no longer includes anything of {unit}; "
                                "remove the exception")
    return problems


def run(root, layers_path):
    layers = Layers()
    with open(layers_path, encoding="utf-8") as f:
        layers.parse(f.read())
    return check(root, layers)


# --- self-test -------------------------------------------------------------

def self_test():
    failures = []
    count = [0]

    def case(name, files, declarations, expected):
        """`expected`: substrings, one for each problem, in order; [] for a clean tree."""
        count[0] += 1
        with tempfile.TemporaryDirectory() as root:
            for path, text in files.items():
                full = os.path.join(root, path)
                os.makedirs(os.path.dirname(full), exist_ok=True)
                with open(full, "w", encoding="utf-8") as f:
                    f.write(text)
            layers = Layers()
            layers.parse(declarations)
            problems = check(root, layers)
        ok = len(problems) == len(expected) and all(e in p for e, p in zip(expected, problems))
        if not ok:
            failures.append(f"{name}: expected {expected}, got {problems}")

    base = "unit low low\nunit high high\ndepends high low\n"
    tree = {"low/a.h": "", "low/a.cc": '#include "low/a.h"\n', "high/b.h": "",
            "high/b.cc": '#include "low/a.h"\n#include "high/b.h"\n'}
    case("downward includes pass", tree, base, [])
    case("an upward include fails", {**tree, "low/c.cc": '#include "high/b.h"\n'}, base,
         ['low/c.cc:1: "high/b.h" is in high, which low does not build on'])
    case("a listed upward include passes", {**tree, "low/c.cc": '#include "high/b.h"\n'},
         base + "upward low/c.cc high\n", [])
    case("the exception is for its file alone",
         {**tree, "low/c.cc": '#include "high/b.h"\n', "low/d.cc": '#include "high/b.h"\n'},
         base + "upward low/c.cc high\n", ['low/d.cc:1: "high/b.h" is in high'])
    case("a stale exception fails", tree, base + "upward low/a.cc high\n",
         ["upward low/a.cc high: the file no longer includes anything of high"])
    case("dependencies are transitive",
         {**tree, "top/t.cc": '#include "low/a.h"\n'}, base + "unit top top\ndepends top high\n", [])
    case("a test reaches its test dependencies",
         {**tree, "low/a_test.cc": '#include "high/b.h"\n'}, base + "test-depends low high\n", [])
    case("a test without them fails", {**tree, "low/a_test.cc": '#include "high/b.h"\n'}, base,
         ['low/a_test.cc:1: "high/b.h" is in high'])
    case("library code never includes a test helper",
         {**tree, "low/x_testing.h": "", "low/e.cc": '#include "low/x_testing.h"\n'}, base,
         ['low/e.cc:1: library code includes the test file "low/x_testing.h"'])
    case("a unit of listed files takes them from the folder's unit",
         {**tree, "high/top.cc": '#include "high/b.h"\n', "high/b2.cc": '#include "high/top.h"\n', "high/top.h": ""},
         base + "unit app high high/top.cc high/top.h\ndepends app high\n",
         ['high/b2.cc:1: "high/top.h" is in app, which high does not build on'])
    case("relative and generated includes are placed",
         {**tree, "low/t.inc": "", "low/f.cc": '#include "t.inc"\n#include "gen/x.h"\n#include "nowhere.h"\n'},
         base + "generated gen/ low\n", ['low/f.cc:3: "nowhere.h" belongs to no library'])
    case("a cycle of declarations fails", tree, base + "depends low high\n",
         ["the declared dependencies form a cycle"])
    case("an unknown library fails", tree, base + "depends high nowhere\n",
         ["high names nowhere, which is no library"])

    for failure in failures:
        print("FAIL " + failure)
    print(f"{count[0] - len(failures)} of {count[0]} cases pass")
    return 1 if failures else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root")
    parser.add_argument("--layers")
    parser.add_argument("--stamp")
    parser.add_argument("--self-test", action="store_true")
    args = parser.parse_args()
    if args.self_test:
        return self_test()
    if not args.root or not args.layers:
        parser.error("--root and --layers are needed")
    problems = run(args.root, args.layers)
    for problem in problems:
        print(problem, file=sys.stderr)
    if problems:
        print(f"check_layers: {len(problems)} include(s) break the declared layers (CMakeLists.txt, "
              "mk_library)", file=sys.stderr)
        return 1
    if args.stamp:
        with open(args.stamp, "w", encoding="utf-8") as f:
            f.write("ok\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
