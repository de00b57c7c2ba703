#!/usr/bin/env python3
"""A project's repository as a team works on it, for the ordinary day of
bench/ordinary_day.sh:

    day_repo.py [COMMITS] [SCALE] [SEED] | git -C NEW.git fast-import

Writes to standard output, for `git fast-import` into a new bare
repository, a history of COMMITS commits (2,000 by default) on main:
the first adds a project of C sources, headers and prose in a dozen
folders; each after it edits one to four files (a few lines changed,
inserted or removed, a function added now and then), one in five adds a
file and one in a hundred removes one; a tag every hundred commits, the
authors some forty people, a commit every two hours or so. The text is
code and prose from a vocabulary of made-up words, so that it packs as
source does (about a third of its size), not as a repeated line does.
SCALE multiplies the files' sizes (1.0 makes about 28 MiB once the
repository is repacked as `git gc` packs it). The same arguments make the
same repository."""
import random
import sys

commits = int(sys.argv[1]) if len(sys.argv) > 1 else 2000
scale = float(sys.argv[2]) if len(sys.argv) > 2 else 1.0
rng = random.Random(int(sys.argv[3]) if len(sys.argv) > 3 else 89)

SYLLABLES = ["ka", "lo", "mi", "ne", "ru", "sa", "ti", "vo", "ze", "bra", "cho", "dri", "fen", "gol", "hap",
             "jir", "kel", "mar", "nox", "pel", "quo", "ros", "sil", "tam", "und", "ver", "wal", "xen", "yor", "zul"]
WORDS = sorted({"".join(rng.choice(SYLLABLES) for _ in range(rng.choice((1, 2, 2, 3)))) for _ in range(4000)})
COMMON = ["the", "a", "of", "to", "and", "is", "in", "that", "it", "for", "on", "with", "as", "when", "not"]
TYPES = ["int", "size_t", "char *", "const char *", "struct %s *", "unsigned", "void *", "long"]
PEOPLE = ["%s %s" % (rng.choice(WORDS).title(), rng.choice(WORDS).title()) for _ in range(40)]
FOLDERS = ["src", "src/core", "src/net", "src/store", "src/ui", "lib", "include", "tools", "tests", "tests/unit",
           "docs", "docs/guide"]


def ident():
    return "_".join(rng.choice(WORDS) for _ in range(rng.choice((1, 2, 2, 3))))


def sentence():
    words = [rng.choice(COMMON) if rng.random() < 0.35 else rng.choice(WORDS) for _ in range(rng.randint(6, 18))]
    return " ".join(words).capitalize() + "."


def prose_lines(n):
    out, line = [], ""
    while len(out) < n:
        s = sentence()
        if len(line) + len(s) > 72:
            out.append(line.rstrip())
            line = ""
            if rng.random() < 0.15:
                out.append("")
        line += s + " "
    return out


def function_lines():
    name = ident()
    args = ", ".join("%s %s" % (rng.choice(TYPES).replace("%s", ident()), ident())
                     for _ in range(rng.randint(0, 3))) or "void"
    out = ["", "/*", " * " + sentence(), " */", "static %s %s(%s)" % (rng.choice(TYPES).replace("%s", ident()), name, args), "{"]
    for _ in range(rng.randint(4, 30)):
        depth = rng.choice((1, 1, 1, 2, 2, 3))
        pad = "\t" * depth
        r = rng.random()
        if r < 0.25:
            out.append("%s%s = %s(%s, %s);" % (pad, ident(), ident(), ident(), rng.randint(0, 4096)))
        elif r < 0.4:
            out.append("%sif (%s->%s %s %s)" % (pad, ident(), ident(), rng.choice(("<", ">", "==", "!=")), ident()))
        elif r < 0.5:
            out.append("%sreturn %s(%s);" % (pad, ident(), ident()))
        elif r < 0.6:
            out.append("%s/* %s */" % (pad, sentence()))
        elif r < 0.75:
            out.append("%s%s %s = %s;" % (pad, rng.choice(TYPES).replace("%s", ident()), ident(), ident()))
        else:
            out.append("%s%s(%s, \"%s\");" % (pad, ident(), ident(), " ".join(rng.choice(WORDS) for _ in range(3))))
    out.append("}")
    return out


def new_file(serial):
    folder = rng.choice(FOLDERS)
    size = max(1, int(rng.lognormvariate(5.3, 0.8)))  # lines; a median of about 200
    if folder.startswith("docs"):
        return "%s/%s-%d.md" % (folder, ident(), serial), ["# " + sentence()[:-1], ""] + prose_lines(size)
    kind = ".h" if folder == "include" or rng.random() < 0.2 else ".c"
    lines = ["/*", " * " + sentence(), " */", "#include \"%s.h\"" % ident()]
    while len(lines) < size:
        lines += function_lines()
    return "%s/%s-%d%s" % (folder, ident(), serial, kind), lines


def edit(lines, path):
    prose = path.endswith(".md")
    for _ in range(rng.randint(1, 5)):
        at = rng.randrange(len(lines) + 1)
        r = rng.random()
        if r < 0.45 and at < len(lines):
            lines[at] = prose_lines(1)[0] if prose else lines[at].rstrip(";") + " + " + ident() + ";"
        elif r < 0.75:
            lines[at:at] = prose_lines(rng.randint(1, 6)) if prose else function_lines()[:rng.randint(2, 12)]
        elif r < 0.9 and len(lines) > 20:
            del lines[at:at + rng.randint(1, 8)]
        else:
            lines[at:at] = prose_lines(rng.randint(5, 20)) if prose else function_lines()


out = sys.stdout.buffer


def data(text):
    raw = text.encode()
    out.write(b"data %d\n" % len(raw) + raw + b"\n")


files = {}
serial = 0
when = 1600000000
readme = ["# " + sentence()[:-1], ""] + prose_lines(40)
files["README.md"] = readme
files["Makefile"] = ["all: %s" % " ".join(ident() for _ in range(4))] + ["\t$(CC) -o %s %s.c" % (ident(), ident())
                                                                           for _ in range(60)]
for _ in range(int(3300 * scale)):
    serial += 1
    p, lines = new_file(serial)
    files[p] = lines

for c in range(commits):
    who = rng.choice(PEOPLE)
    email = who.lower().replace(" ", ".") + "@example.org"
    when += rng.randint(600, 14000)
    if c == 0:
        changed, removed, subject = list(files), [], "Start the project"
    else:
        changed, removed = [], []
        for _ in range(rng.randint(1, 4)):
            p = rng.choice(sorted(files)) if rng.random() < 0.3 else rng.choice(list(files))
            edit(files[p], p)
            changed.append(p)
        if rng.random() < min(1.0, 0.5 * scale):
            serial += 1
            p, lines = new_file(serial)
            files[p] = lines
            changed.append(p)
        if rng.random() < 0.01 and len(files) > 100:
            p = rng.choice([f for f in files if f not in ("README.md", "Makefile")])
            del files[p]
            removed.append(p)
            changed = [f for f in changed if f != p]
        subject = sentence()[:-1][:60]
    out.write(b"commit refs/heads/main\nmark :%d\n" % (c + 1))
    out.write(("author %s <%s> %d +0000\ncommitter %s <%s> %d +0000\n" % (who, email, when, who, email, when)).encode())
    data("%s\n\n%s\n" % (subject, "\n".join(prose_lines(rng.randint(1, 6)))))
    for p in removed:
        out.write(("D %s\n" % p).encode())
    for p in sorted(set(changed)):
        out.write(("M 100644 inline %s\n" % p).encode())
        data("\n".join(files[p]) + "\n")
    if (c + 1) % 100 == 0:
        out.write(b"reset refs/tags/v%d.%d\nfrom :%d\n\n" % ((c + 1) // 1000, (c + 1) % 1000 // 100, c + 1))
sys.stderr.write("%d commits, %d files at the end\n" % (commits, len(files)))
