/*
 * Checks normalisation, the table lookups and the UTF-8 decoder against known Unicode values. The
 * normalisation tests run text through a small wrapper and compare it with sequences from the
 * conformance data file, read from the source tree at run time, then with hand-picked cases and
 * long runs of marks. The table tests check the shape that the lookups depend on, such as equal
 * column lengths and ascending rows, and sample individual properties. Row counts are exact, so
 * tables regenerated from other data may need new numbers here.
 */
#include "support/unicode.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <vector>

namespace mk {
namespace {

// Turns e followed by U+0301 into "0065 0301". Comparing such strings makes a failure show code
// points, since composed and decomposed text look alike when printed.
std::string hex(std::u32string_view s) {
    std::string out;
    char buf[16];
    for (char32_t c : s) {
        snprintf(buf, sizeof buf, "%s%04X", out.empty() ? "" : " ", static_cast<unsigned>(c));
        out += buf;
    }
    return out;
}

// Takes its argument by value because normalizeToNfc works in place; the caller's string stays
// available for comparison.
std::u32string nfc(std::u32string s) {
    normalizeToNfc(s);
    return s;
}

// Reads one column of the data file, hexadecimal code points separated by spaces. A blank field
// gives an empty string.
std::u32string parseHexList(const std::string& field) {
    std::u32string out;
    std::istringstream in(field);
    std::string tok;
    while (in >> tok) out.push_back(static_cast<char32_t>(std::stoul(tok, nullptr, 16)));
    return out;
}

// Every line of NormalizationTest.txt for NFC: c2 == NFC(c1) == NFC(c2) ==
// NFC(c3) and c4 == NFC(c4) == NFC(c5); and every code point that "@Part1" does
// not list is its own NFC.
TEST(Nfc, NormalizationTestFile) {
    std::ifstream in(MK_SOURCE_DIR "/support/unicode-data/NormalizationTest.txt");
    ASSERT_TRUE(in) << "NormalizationTest.txt missing";
    std::string line;
    bool part1 = false;
    std::set<char32_t> listed;
    size_t lines = 0, failures = 0;
    std::u32string scratch;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        if (line[0] == '@') {
            // rfind with position 0 is a prefix test. The next line starting with "@" switches the
            // flag off again.
            part1 = line.rfind("@Part1", 0) == 0;
            continue;
        }
        std::vector<std::u32string> c;
        size_t pos = 0;
        // c[0] to c[4] are the columns c1 to c5, each ended by a semicolon. Whatever follows the
        // fifth semicolon is ignored.
        for (int k = 0; k < 5; ++k) {
            size_t semi = line.find(';', pos);
            ASSERT_NE(semi, std::string::npos) << line;
            c.push_back(parseHexList(line.substr(pos, semi - pos)));
            pos = semi + 1;
        }
        ++lines;
        // Part 1 tests single characters, so the first code point of c1 identifies the line.
        if (part1) listed.insert(c[0][0]);
        bool ok = nfc(c[0]) == c[1] && nfc(c[1]) == c[1] && nfc(c[2]) == c[1] && nfc(c[3]) == c[3] &&
                  nfc(c[4]) == c[3] && isNfc(c[1], scratch) && isNfc(c[3], scratch);
        // The quick check must also say "no" for every column not in NFC.
        for (const auto& col : c) ok = ok && isNfc(col, scratch) == (nfc(col) == col);
        // The counter goes up just for failing lines, and reporting stops after 20 of them; the
        // total is still checked after the loop.
        if (!ok && ++failures <= 20) {
            ADD_FAILURE() << "line " << line << "\n  NFC(c1) = " << hex(nfc(c[0]))
                          << "\n  NFC(c3) = " << hex(nfc(c[2])) << "\n  NFC(c5) = " << hex(nfc(c[4]));
        }
    }
    EXPECT_EQ(failures, 0u);
    // A truncated or empty file would otherwise pass without testing anything.
    EXPECT_GT(lines, 19000u);
    size_t unchanged = 0;
    for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
        // Surrogates are not characters, and the listed code points were covered by the file's own
        // lines.
        if ((cp >= 0xD800 && cp <= 0xDFFF) || listed.count(cp)) continue;
        std::u32string one(1, cp);
        if (nfc(one) != one) {
            ADD_FAILURE() << "unlisted code point changed: " << hex(one);
            // One report is enough; a systematic fault would otherwise print a flood of them.
            break;
        }
        ++unchanged;
    }
    // There are 1114112 - 2048 = 1112064 code points apart from surrogates, and the listed ones
    // are taken off that. The bound catches a loop that skips too much.
    EXPECT_GT(unchanged, 1000000u);
}

TEST(Nfc, EdgeCases) {
    // In the U+1E67 case the text decomposes to s, U+030C, U+0307, U+0323. The last mark has class
    // 220 and moves ahead of the two of class 230, so s composes with it into U+1E63. U+030C has
    // no composite with that and is kept, which blocks U+0307.
    struct Case {
        std::u32string input, expected;
    } cases[] = {
        {U"\u00e9", U"\u00e9"},
        {U"e\u0301", U"\u00e9"},
        {U"\u212b", U"\u00c5"},
        {U"\u2126", U"\u03a9"},
        {U"\u0958", U"\u0915\u093c"},  // composition exclusion
        {U"\u0915\u093c", U"\u0915\u093c"},
        {U"\u0344", U"\u0308\u0301"},  // non-starter: never a composite
        {U"a\u0323\u0301", U"\u1ea1\u0301"},
        {U"\u00e1\u0323", U"\u1ea1\u0301"},
        {U"q\u0307\u0323", U"q\u0323\u0307"},
        {U"\u1e67\u0323", U"\u1e63\u030c\u0307"},  // full decomposition before reordering
        {U"a\u0305\u0301", U"a\u0305\u0301"},    // U+0301 blocked by a mark of the same class
        {U"xa\u0305\u0301", U"xa\u0305\u0301"},
        {U"\u1100\u1161", U"\uac00"},
        {U"\u1100\u1161x", U"\uac00x"},
        {U"\u1100\u1161\u11a8", U"\uac01"},
        {U"\uac00\u11a8", U"\uac01"},
        {U"\uac01", U"\uac01"},
        {U"\ua960\u1161", U"\ua960\u1161"},  // old jamo: no arithmetic composition
        {U"\u1113\u1161", U"\u1113\u1161"},
        {U"\u0301a", U"\u0301a"},              // a leading mark composes with nothing
        {U"\u0301\u0300", U"\u0301\u0300"},
        {U"\U0010FFFE\U0010FFFF", U"\U0010FFFE\U0010FFFF"},
        {U"a.\u0301", U"a.\u0301"},  // "." is a starter that takes no mark
        {U"", U""},
    };
    for (const auto& c : cases) EXPECT_EQ(hex(nfc(c.input)), hex(c.expected)) << hex(c.input);
}

// A long run of marks is sorted stably by class and composed like a short one.
TEST(Nfc, LongRunsOfMarks) {
    // Both counts exceed the 16 marks up to which canonicalOrder uses insertion, so this exercises
    // the stable sort.
    for (size_t count : {200u, 4000u}) {
        std::u32string input = U"a";
        for (size_t i = 0; i < count / 2; ++i) input += U"\u0301\u0316";  // classes 230, 220
        std::u32string expected = U"\u00e1";  // U+0301 is not blocked: 220 < 230
        // After sorting, the marks of class 220 come first and stay. One U+0301 is absorbed into
        // the letter, which leaves count / 2 - 1 of them at the end.
        expected += std::u32string(count / 2, U'\u0316');
        expected += std::u32string(count / 2 - 1, U'\u0301');
        EXPECT_EQ(hex(nfc(input)), hex(expected)) << count;
    }
    // Equal classes keep their order: U+0300 and U+0301 are both 230.
    std::u32string mixed = U"x";
    // 34 of the 100 steps add two marks and 66 add one, a single run of 134 marks. x has no
    // composite with any of them, so the output shows the sorted order alone.
    for (int i = 0; i < 100; ++i) mixed += (i % 3 == 0) ? U"\u0300\u0316" : U"\u0301";
    std::u32string got = nfc(mixed);
    std::u32string above, below;
    // Splitting the marks by class in input order, without the leading x, builds what a stable
    // sort must produce.
    for (char32_t c : mixed.substr(1)) (combiningClassOf(c) == 220 ? below : above) += c;
    EXPECT_EQ(hex(got), hex(U"x" + below + above));
}

TEST(UnicodeCaseTable, Shape) {
    const auto& t = unicodeCaseTable;
    EXPECT_EQ(t.size(), 40575u);
    // The lookups use one row number for all columns, so a shorter column would be read past its
    // end.
    for (const auto* col : {&t.generalCategory, &t.bidiClass, &t.combiningClass, &t.decompositionType,
                            &t.decompositionLength})
        EXPECT_EQ(col->size(), t.size());
    // These two are checked apart because their element types differ from the byte columns in the
    // list above.
    EXPECT_EQ(t.lowerCase.size(), t.size());
    EXPECT_EQ(t.decompositionStart.size(), t.size());
    // The lookups return cp itself as the row below 888 without searching. Comparing the raw
    // column also shows that no range flag is set there.
    for (char32_t cp = 0; cp < 888; ++cp) ASSERT_EQ(t.codePoint[cp], cp);
    // Binary search needs ascending order; the strict comparison rules out duplicates as well.
    for (size_t i = 1; i < t.size(); ++i) ASSERT_LT(t.codePointAt(i - 1), t.codePointAt(i));
    EXPECT_EQ(uint32_t(t.codePointAt(t.size() - 1)), 0x10FFFDu);

    EXPECT_EQ(findCodePointRow(U'A'), 65u);
    // U+4E01 has no row of its own, so the search stops at the next greater one.
    size_t row = findCodePointRow(0x4E01);
    EXPECT_EQ(uint32_t(t.codePointAt(row)), 0x9FFFu);  // the last row of the CJK range
    EXPECT_TRUE(t.codePoint[row - 1] & UnicodeCaseTable::kRangeFirstFlag);
    EXPECT_EQ(uint32_t(t.codePointAt(row - 1)), 0x4E00u);
    EXPECT_EQ(findCodePointRow(0x10FFFE), t.size());
}

TEST(UnicodeCaseTable, Properties) {
    EXPECT_EQ(uint32_t(simpleLowerCaseOf(0x1E9E)), uint32_t(0x00DFu));
    // The simple mapping gives a single code point; the dot that full case mapping would add is
    // not part of it.
    EXPECT_EQ(uint32_t(simpleLowerCaseOf(0x0130)), uint32_t(U'i'));
    EXPECT_EQ(uint32_t(simpleLowerCaseOf(U'A')), uint32_t(U'a'));
    EXPECT_EQ(uint32_t(simpleLowerCaseOf(U'a')), uint32_t(U'a'));
    EXPECT_EQ(uint32_t(simpleLowerCaseOf(0x0391)), uint32_t(0x03B1u));
    EXPECT_EQ(uint32_t(simpleLowerCaseOf(0x10400)), uint32_t(0x10428u));  // Deseret, outside the direct rows
    // Inside a range there is no exact row, so the code point comes back unchanged.
    EXPECT_EQ(uint32_t(simpleLowerCaseOf(0x4E01)), uint32_t(0x4E01u));

    EXPECT_EQ(generalCategoryOf(U'A'), GeneralCategory::Lu);
    EXPECT_EQ(generalCategoryOf(0x0301), GeneralCategory::Mn);
    EXPECT_EQ(generalCategoryOf(0x0903), GeneralCategory::Mc);
    EXPECT_EQ(generalCategoryOf(0x20DD), GeneralCategory::Me);
    EXPECT_EQ(generalCategoryOf(0x4E01), GeneralCategory::Lo);   // inside a range
    EXPECT_EQ(generalCategoryOf(0xD900), GeneralCategory::Cs);
    EXPECT_EQ(generalCategoryOf(0xE123), GeneralCategory::Co);
    EXPECT_EQ(generalCategoryOf(0x0378), GeneralCategory::Cn);   // unassigned gap
    EXPECT_EQ(generalCategoryOf(0x10FFFF), GeneralCategory::Cn); // past the last row
    EXPECT_EQ(generalCategoryOf(0x200C), GeneralCategory::Cf);

    EXPECT_EQ(bidiClassOf(U'a'), BidiClass::L);
    EXPECT_EQ(bidiClassOf(U'1'), BidiClass::EN);
    EXPECT_EQ(bidiClassOf(U'-'), BidiClass::ES);
    EXPECT_EQ(bidiClassOf(0x05D0), BidiClass::R);
    EXPECT_EQ(bidiClassOf(0x0627), BidiClass::AL);
    EXPECT_EQ(bidiClassOf(0x0661), BidiClass::AN);
    EXPECT_EQ(bidiClassOf(0x06F1), BidiClass::EN);
    EXPECT_EQ(bidiClassOf(0x0301), BidiClass::NSM);
    EXPECT_EQ(bidiClassOf(0x2067), BidiClass::RLI);
    // Past the last row, so this is the default and not a table entry.
    EXPECT_EQ(bidiClassOf(0x10FFFF), BidiClass::L);

    EXPECT_EQ(combiningClassOf(0x0301), 230);
    EXPECT_EQ(combiningClassOf(0x0316), 220);
    EXPECT_EQ(combiningClassOf(0x094D), 9);
    EXPECT_EQ(combiningClassOf(0x1D16E), 216);
    EXPECT_EQ(combiningClassOf(U'a'), 0);
    EXPECT_EQ(combiningClassOf(0x10FFFF), 0);

    DecompositionType type;
    auto e = decompositionOf(0x00E9, &type);
    EXPECT_EQ(hex(std::u32string(e.begin(), e.end())), hex(U"e\u0301"));
    EXPECT_EQ(type, DecompositionType::Canonical);
    // U+2474 is a parenthesised one, which decomposes to three characters: "(", "1" and ")".
    EXPECT_EQ(decompositionOf(0x2474, &type).size(), 3u);
    EXPECT_EQ(type, DecompositionType::Compat);
    EXPECT_EQ(decompositionOf(0x00BD, &type).size(), 3u);
    EXPECT_EQ(type, DecompositionType::Fraction);
    EXPECT_TRUE(decompositionOf(0xFB01, &type).size() == 2 && type == DecompositionType::Compat);
    EXPECT_TRUE(decompositionOf(U'a', &type).empty() && type == DecompositionType::None);
    EXPECT_TRUE(decompositionOf(0xAC00, &type).empty());  // Hangul: arithmetic

    EXPECT_EQ(uint32_t(primaryComposite(U'e', 0x0301)), uint32_t(0x00E9u));
    EXPECT_EQ(uint32_t(primaryComposite(0x0915, 0x093C)), uint32_t(0u));  // excluded
    EXPECT_EQ(uint32_t(primaryComposite(0x0308, 0x0301)), uint32_t(0u));  // U+0344 is no primary composite
    EXPECT_EQ(uint32_t(primaryComposite(0x0F71, 0x0F72)), uint32_t(0u));  // U+0F73 starts with a non-starter
    EXPECT_TRUE(isCompositionExclusion(0x0958));
    EXPECT_FALSE(isCompositionExclusion(0x00E9));
    EXPECT_EQ(unicodeAuxTables.compositionExclusions.size(), 81u);

    EXPECT_EQ(nfcQuickCheckOf(U'a'), NfcQuickCheck::Yes);
    EXPECT_EQ(nfcQuickCheckOf(0x0301), NfcQuickCheck::Maybe);
    EXPECT_EQ(nfcQuickCheckOf(0x0344), NfcQuickCheck::No);
    EXPECT_EQ(nfcQuickCheckOf(0x212B), NfcQuickCheck::No);
    // A Hangul vowel has combining class 0 and still gets Maybe, because it can join a leading
    // consonant before it.
    EXPECT_EQ(nfcQuickCheckOf(0x1161), NfcQuickCheck::Maybe);
}

TEST(UnicodeAuxTables, ScriptsAndJoiningTypes) {
    // The counts pin the generated arrays to the data files they were made from.
    EXPECT_EQ(unicodeAuxTables.scriptFirst.size(), 2287u);
    EXPECT_EQ(unicodeAuxTables.joiningCodePoint.size(), 834u);
    EXPECT_EQ(scriptOf(0x03B1), Script::Greek);
    EXPECT_EQ(scriptOf(0x1F00), Script::Greek);
    EXPECT_EQ(scriptOf(0x05D0), Script::Hebrew);
    EXPECT_EQ(scriptOf(U'a'), Script::Latin);
    EXPECT_EQ(scriptOf(U'1'), Script::Common);
    EXPECT_EQ(scriptOf(0x0301), Script::Inherited);
    EXPECT_EQ(scriptOf(0x4E01), Script::Han);
    EXPECT_EQ(scriptOf(0x0378), std::nullopt);
    EXPECT_EQ(scriptOf(0x10FFFF), std::nullopt);

    EXPECT_EQ(joiningTypeOf(0x0628), JoiningType::D);  // BEH
    EXPECT_EQ(joiningTypeOf(0x0627), JoiningType::R);  // ALEF
    EXPECT_EQ(joiningTypeOf(0x0640), JoiningType::C);  // TATWEEL
    EXPECT_EQ(joiningTypeOf(0xA872), JoiningType::L);
    EXPECT_EQ(joiningTypeOf(0x064B), JoiningType::T);  // default for Mn
    EXPECT_EQ(joiningTypeOf(0x200B), JoiningType::T);  // default for Cf
    EXPECT_EQ(joiningTypeOf(0x0660), JoiningType::U);
    EXPECT_EQ(joiningTypeOf(U'a'), JoiningType::U);
}

TEST(IdnaMappingTable, Lookups) {
    const auto& t = idnaMappingTable;
    EXPECT_EQ(t.singleCodePoint.size(), 7309u);
    EXPECT_EQ(t.rangeFirst.size(), 1953u);
    // An empty mapping depends on the status for its meaning: Valid and Disallowed have no
    // replacement, while for the Deviation U+200C the transitional result is deletion.
    struct Case {
        char32_t cp;
        IdnaStatus status;
        std::u32string mapping;
    } cases[] = {
        {U'a', IdnaStatus::Valid, U""},
        {U'A', IdnaStatus::Mapped, U"a"},
        {0x00AD, IdnaStatus::Ignored, U""},
        {0x00DF, IdnaStatus::Deviation, U"ss"},
        {0x03C2, IdnaStatus::Deviation, U"\u03c3"},
        {0x200C, IdnaStatus::Deviation, U""},
        {0x2474, IdnaStatus::Mapped, U"(1)"},
        {0x3002, IdnaStatus::Mapped, U"."},
        {0xFF0E, IdnaStatus::Mapped, U"."},
        {0x1E9E, IdnaStatus::Mapped, U"\u00df"},
        {0x0080, IdnaStatus::Disallowed, U""},
        {0xFFFD, IdnaStatus::Disallowed, U""},
        {0xD800, IdnaStatus::Disallowed, U""},
        {0x0378, IdnaStatus::Disallowed, U""},
        {0x4E01, IdnaStatus::Valid, U""},
        {0x10FFFE, IdnaStatus::Disallowed, U""},
        {0x10FFFF, IdnaStatus::Disallowed, U""},
    };
    for (const auto& c : cases) {
        IdnaMapping m = idnaLookup(c.cp);
        EXPECT_EQ(m.status, c.status) << std::hex << uint32_t(c.cp);
        EXPECT_EQ(hex(std::u32string(m.mapping.begin(), m.mapping.end())), hex(c.mapping)) << std::hex << uint32_t(c.cp);
    }
    // The two parts cover every code point once: walking them in order
    // leaves no gap and no overlap.
    std::vector<std::pair<char32_t, char32_t>> spans;
    // A single code point becomes a range of length one, so both parts can be sorted and walked
    // together.
    for (char32_t cp : t.singleCodePoint) spans.emplace_back(cp, cp);
    for (size_t i = 0; i < t.rangeFirst.size(); ++i) spans.emplace_back(t.rangeFirst[i], t.rangeLast[i]);
    std::sort(spans.begin(), spans.end());
    char32_t next = 0;
    for (auto [a, b] : spans) {
        // A start above `next` would be a gap, a start below it an overlap.
        ASSERT_EQ(uint32_t(a), uint32_t(next));
        next = b + 1;
    }
    // One past U+10FFFF, so the walk reached the end of the code space.
    EXPECT_EQ(uint32_t(next), 0x110000u);
}

TEST(Utf8, DecodeRejectsIllFormed) {
    std::u32string out;
    // One sequence of each length from one to four bytes, ending at the highest code point.
    EXPECT_TRUE(decodeUtf8("a\xC3\xA9\xE2\x82\xAC\xF4\x8F\xBF\xBF", out));
    EXPECT_EQ(hex(out), hex(U"a\u00e9\u20ac\U0010FFFF"));
    // In order: a lone continuation byte, a missing one, two overlong forms, a surrogate, a value
    // above U+10FFFF, a lead byte that is not allowed, and a three-byte sequence cut short.
    for (std::string_view bad : {"\x80", "\xC3", "\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80",
                                 "\xF4\x90\x80\x80", "\xF8\x88\x80\x80\x80", "\xE2\x82"}) {
        // decodeUtf8 appends, so leftovers from the previous text would show up in the failure
        // message.
        out.clear();
        EXPECT_FALSE(decodeUtf8(bad, out)) << hex(out);
    }
    std::string enc;
    // Encoding the same four code points must give back the bytes decoded at the top of the test.
    for (char32_t c : std::u32string(U"a\u00e9\u20ac\U0010FFFF")) appendUtf8(enc, c);
    EXPECT_EQ(enc, "a\xC3\xA9\xE2\x82\xAC\xF4\x8F\xBF\xBF");
}

}  // namespace
}  // namespace mk
