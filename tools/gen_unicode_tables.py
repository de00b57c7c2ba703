#!/usr/bin/env python3
"""Generates the constant Unicode tables of support/unicode.h.

Usage: gen_unicode_tables.py <data dir> <unicode.h> <output .cc>

Reads the Unicode Character Database files and the UTS #46 mapping table kept
in support/unicode-data/ and writes one C++ source of constant arrays. The
enumerations are declared by hand in unicode.h; their order is read back from
that header here, so the numbers in the arrays always agree with the header.
Every count the header or the code relies on is checked before anything is
written, so a different data release fails the build instead of the tests.
"""

import os
import re
import sys


def die(msg):
    sys.stderr.write("gen_unicode_tables: " + msg + "\n")
    sys.exit(1)


def data_lines(path):
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if line:
                yield line


def enum_names(header, name):
    m = re.search(r"enum class " + name + r" : uint8_t \{(.*?)\};", header, re.S)
    if not m:
        die("enum %s not found in header" % name)
    body = re.sub(r"//[^\n]*", "", m.group(1))
    return {n.strip(): i for i, n in enumerate(x for x in body.split(",") if x.strip())}


def parse_range(text):
    text = text.strip()
    if ".." in text:
        a, b = text.split("..")
        return int(a, 16), int(b, 16)
    v = int(text, 16)
    return v, v


class Emitter:
    def __init__(self):
        self.out = []

    def array(self, ctype, name, values, per_line=16):
        self.out.append("constexpr %s %s[] = {" % (ctype, name))
        for i in range(0, len(values), per_line):
            self.out.append("    " + ",".join(fmt(v) for v in values[i:i + per_line]) + ",")
        if not values:
            self.out.append("    0,")
        self.out.append("};")

    def line(self, text=""):
        self.out.append(text)


def fmt(v):
    return str(v) if v < 10 else hex(v)


def main():
    if len(sys.argv) != 4:
        die("usage: gen_unicode_tables.py <data dir> <unicode.h> <output .cc>")
    data, header_path, out_path = sys.argv[1:]
    with open(header_path, encoding="utf-8") as f:
        header = f.read()
    gc_enum = enum_names(header, "GeneralCategory")
    bidi_enum = enum_names(header, "BidiClass")
    dt_enum = enum_names(header, "DecompositionType")
    status_enum = enum_names(header, "IdnaStatus")
    flag_enum = enum_names(header, "Idna2008Flag")
    jt_enum = enum_names(header, "JoiningType")
    script_enum = enum_names(header, "Script")
    if len(bidi_enum) != 23:
        die("expected 23 Bidi classes in the header")

    # --- UnicodeData: one row per line, ranges as their two lines.
    dt_tags = {
        "<font>": "Font", "<noBreak>": "NoBreak", "<initial>": "Initial", "<medial>": "Medial",
        "<final>": "Final", "<isolated>": "Isolated", "<circle>": "Circle", "<super>": "Super",
        "<sub>": "Sub", "<vertical>": "Vertical", "<wide>": "Wide", "<narrow>": "Narrow",
        "<small>": "Small", "<square>": "Square", "<fraction>": "Fraction", "<compat>": "Compat",
    }
    cps, gcs, bidis, cccs, dts, dstart, dlen, lowers = [], [], [], [], [], [], [], []
    pool = [0]  # offset 0 is "no mapping"
    canonical = {}
    ccc_of = {}
    with open(os.path.join(data, "UnicodeData.txt"), encoding="utf-8") as f:
        for raw in f:
            fields = raw.rstrip("\n").split(";")
            if len(fields) != 15:
                die("bad UnicodeData line: " + raw)
            cp = int(fields[0], 16)
            if cps and (cp & 0x1FFFFF) <= (cps[-1] & 0x1FFFFF):
                die("UnicodeData is not in ascending order at %04X" % cp)
            flag = 0
            if fields[1].endswith(", First>"):
                flag = 1 << 21  # this row opens a first/last range
            cps.append(cp | flag)
            gcs.append(gc_enum[fields[2]])
            ccc = int(fields[3])
            cccs.append(ccc)
            ccc_of[cp] = ccc
            bidis.append(bidi_enum[fields[4]])
            decomp = fields[5].split()
            if not decomp:
                dts.append(dt_enum["None"])
                dstart.append(0)
                dlen.append(0)
            else:
                if decomp[0].startswith("<"):
                    dts.append(dt_enum[dt_tags[decomp[0]]])
                    decomp = decomp[1:]
                else:
                    dts.append(dt_enum["Canonical"])
                    canonical[cp] = [int(x, 16) for x in decomp]
                dstart.append(len(pool))
                dlen.append(len(decomp))
                pool.extend(int(x, 16) for x in decomp)
            lowers.append(int(fields[13], 16) if fields[13] else 0)
    if len(cps) != 40575:
        die("expected 40575 UnicodeData rows, got %d" % len(cps))
    for i in range(888):
        if cps[i] != i:
            die("rows below 888 are not the code points themselves")
    if len(pool) > 0xFFFF:
        die("decomposition pool does not fit 16-bit offsets")

    # --- Composition exclusions and primary composites.
    exclusions = sorted(parse_range(l.split(";")[0])[0] for l in data_lines(
        os.path.join(data, "CompositionExclusions.txt")))
    if len(exclusions) != 81:
        die("expected 81 composition exclusions, got %d" % len(exclusions))
    excluded = set(exclusions)
    pairs = []
    for cp, m in canonical.items():
        # A primary composite: a two-code-point canonical mapping, not excluded,
        # itself a starter and starting with a starter (others can never be
        # the "last starter" of the composition algorithm).
        if len(m) == 2 and cp not in excluded and ccc_of.get(cp, 0) == 0 \
                and ccc_of.get(m[0], 0) == 0:
            pairs.append(((m[0] << 21) | m[1], cp))
    pairs.sort()

    # --- NFC quick check lists.
    qc_no, qc_maybe = [], []
    for l in data_lines(os.path.join(data, "DerivedNormalizationProps.txt")):
        parts = [p.strip() for p in l.split(";")]
        if len(parts) == 3 and parts[1] == "NFC_QC":
            (qc_no if parts[2] == "N" else qc_maybe).append(parse_range(parts[0]))
    qc_no.sort()
    qc_maybe.sort()

    # --- IDNA mapping table.
    singles, ranges = [], []
    idna_pool = [0]
    for l in data_lines(os.path.join(data, "idna", "IdnaMappingTable.txt")):
        parts = [p.strip() for p in l.split(";")]
        first, last = parse_range(parts[0])
        status = parts[1]
        if status.capitalize() not in status_enum:
            die("unknown IDNA status " + status)
        st = status_enum[status.capitalize()]
        mapping = parts[2].split() if len(parts) > 2 else []
        flag = parts[3] if len(parts) > 3 and parts[3] else "None"
        fl = flag_enum[flag]
        if mapping:
            start = len(idna_pool)
            idna_pool.extend(int(x, 16) for x in mapping)
        else:
            start = 0
        row = (first, last, st | (fl << 3), start, len(mapping))
        (singles if ".." not in parts[0] else ranges).append(row)
    if len(singles) != 7309 or len(ranges) != 1953:
        die("expected 7309 single and 1953 range IDNA rows, got %d and %d" % (len(singles), len(ranges)))
    allrows = sorted(singles + ranges)
    expect = 0
    for r in allrows:
        if r[0] != expect:
            die("IDNA table has a gap or overlap at %04X" % r[0])
        expect = r[1] + 1
    if expect != 0x110000:
        die("IDNA table does not end at U+10FFFF")
    singles.sort()
    ranges.sort()
    if len(idna_pool) > 0xFFFF:
        die("IDNA mapping pool does not fit 16-bit offsets")

    # --- Scripts (kept sorted by code point here, for binary search).
    scripts = []
    for l in data_lines(os.path.join(data, "Scripts.txt")):
        rng, name = [p.strip() for p in l.split(";")]
        if name not in script_enum:
            die("script %s missing from the header's enumeration" % name)
        a, b = parse_range(rng)
        scripts.append((a, b, script_enum[name]))
    if len(scripts) != 2287:
        die("expected 2287 script rows, got %d" % len(scripts))
    scripts.sort()
    for x, y in zip(scripts, scripts[1:]):
        if x[1] >= y[0]:
            die("script ranges overlap")
    present = {s[2] for s in scripts}
    missing = [n for n, i in script_enum.items() if i not in present]
    if missing:
        die("header names scripts the data does not have: " + " ".join(missing))

    # --- Joining types.
    joining = []
    for l in data_lines(os.path.join(data, "ArabicShaping.txt")):
        parts = [p.strip() for p in l.split(";")]
        joining.append((int(parts[0], 16), jt_enum[parts[2]]))
    if len(joining) != 834:
        die("expected 834 ArabicShaping rows, got %d" % len(joining))
    joining.sort()

    e = Emitter()
    e.line("// Generated by tools/gen_unicode_tables.py from the Unicode 17.0 data in")
    e.line("// support/unicode-data/. Do not edit.")
    e.line('#include "support/unicode.h"')
    e.line()
    e.line("namespace mk {")
    e.line("namespace {")
    e.array("uint32_t", "kCodePoint", cps, 12)
    e.array("uint8_t", "kGeneralCategory", gcs, 32)
    e.array("uint8_t", "kBidiClass", bidis, 32)
    e.array("uint8_t", "kCombiningClass", cccs, 32)
    e.array("uint8_t", "kDecompositionType", dts, 32)
    e.array("uint16_t", "kDecompositionStart", dstart, 24)
    e.array("uint8_t", "kDecompositionLength", dlen, 32)
    e.array("char32_t", "kDecompositionPool", pool, 12)
    e.array("char32_t", "kLowerCase", lowers, 16)
    e.array("char32_t", "kIdnaPool", idna_pool, 12)
    e.array("char32_t", "kIdnaSingleCodePoint", [r[0] for r in singles], 12)
    e.array("uint8_t", "kIdnaSingleInfo", [r[2] for r in singles], 32)
    e.array("uint16_t", "kIdnaSingleMapStart", [r[3] for r in singles], 24)
    e.array("uint8_t", "kIdnaSingleMapLength", [r[4] for r in singles], 32)
    e.array("char32_t", "kIdnaRangeFirst", [r[0] for r in ranges], 12)
    e.array("char32_t", "kIdnaRangeLast", [r[1] for r in ranges], 12)
    e.array("uint8_t", "kIdnaRangeInfo", [r[2] for r in ranges], 32)
    e.array("uint16_t", "kIdnaRangeMapStart", [r[3] for r in ranges], 24)
    e.array("uint8_t", "kIdnaRangeMapLength", [r[4] for r in ranges], 32)
    e.array("char32_t", "kScriptFirst", [r[0] for r in scripts], 12)
    e.array("char32_t", "kScriptLast", [r[1] for r in scripts], 12)
    e.array("uint8_t", "kScript", [r[2] for r in scripts], 32)
    e.array("char32_t", "kJoiningCodePoint", [r[0] for r in joining], 12)
    e.array("uint8_t", "kJoiningType", [r[1] for r in joining], 32)
    e.array("char32_t", "kCompositionExclusions", exclusions, 12)
    e.array("char32_t", "kNfcNoFirst", [r[0] for r in qc_no], 12)
    e.array("char32_t", "kNfcNoLast", [r[1] for r in qc_no], 12)
    e.array("char32_t", "kNfcMaybeFirst", [r[0] for r in qc_maybe], 12)
    e.array("char32_t", "kNfcMaybeLast", [r[1] for r in qc_maybe], 12)
    e.array("uint64_t", "kCompositionPair", [p[0] for p in pairs], 8)
    e.array("char32_t", "kComposite", [p[1] for p in pairs], 12)
    e.line("}  // namespace")
    e.line()
    e.line("constinit const UnicodeCaseTable unicodeCaseTable{")
    e.line("    kCodePoint, kGeneralCategory, kBidiClass, kCombiningClass, kDecompositionType,")
    e.line("    kDecompositionStart, kDecompositionLength, kDecompositionPool, kLowerCase,")
    e.line("};")
    e.line()
    e.line("constinit const IdnaMappingTable idnaMappingTable{")
    e.line("    kIdnaSingleCodePoint, kIdnaSingleInfo, kIdnaSingleMapStart, kIdnaSingleMapLength,")
    e.line("    kIdnaRangeFirst, kIdnaRangeLast, kIdnaRangeInfo, kIdnaRangeMapStart, kIdnaRangeMapLength,")
    e.line("    kIdnaPool,")
    e.line("};")
    e.line()
    e.line("constinit const UnicodeAuxTables unicodeAuxTables{")
    e.line("    kScriptFirst, kScriptLast, kScript, kJoiningCodePoint, kJoiningType,")
    e.line("    kCompositionExclusions, kNfcNoFirst, kNfcNoLast, kNfcMaybeFirst, kNfcMaybeLast,")
    e.line("    kCompositionPair, kComposite,")
    e.line("};")
    e.line()
    e.line("}  // namespace mk")

    text = "\n".join(e.out) + "\n"
    tmp = out_path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, out_path)


if __name__ == "__main__":
    main()
