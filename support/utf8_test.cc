#include "support/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mk {
namespace {

const std::string FFFD(kReplacementCharacter);

std::vector<std::string> pieces(std::string_view text) {
    std::vector<std::string> out;
    Utf8Iterator it{text};
    // Each step consumes at least one byte, so this ends.
    for (size_t guard = 0; guard <= text.size(); ++guard) {
        auto piece = nextUtf8Sequence(it);
        if (!piece) return out;
        out.emplace_back(*piece);
    }
    ADD_FAILURE() << "iteration did not end";
    return out;
}

// An independent model: the Unicode Standard's table of well-formed byte
// sequences, written as ranges for the lead and the second byte (any
// further byte is 80..BF).
struct WellFormedRow {
    uint8_t leadLo, leadHi, secondLo, secondHi;
    size_t length;
};
constexpr WellFormedRow kWellFormed[] = {
    {0x00, 0x7F, 0, 0, 1},          {0xC2, 0xDF, 0x80, 0xBF, 2}, {0xE0, 0xE0, 0xA0, 0xBF, 3},
    {0xE1, 0xEC, 0x80, 0xBF, 3},    {0xED, 0xED, 0x80, 0x9F, 3}, {0xEE, 0xEF, 0x80, 0xBF, 3},
    {0xF0, 0xF0, 0x90, 0xBF, 4},    {0xF1, 0xF3, 0x80, 0xBF, 4}, {0xF4, 0xF4, 0x80, 0x8F, 4},
};

size_t modelLengthAt(std::string_view s, size_t pos) {
    const auto at = [&](size_t i) { return static_cast<uint8_t>(s[pos + i]); };
    for (const auto& row : kWellFormed) {
        if (at(0) < row.leadLo || at(0) > row.leadHi) continue;
        if (s.size() - pos < row.length) return 0;
        if (row.length >= 2 && (at(1) < row.secondLo || at(1) > row.secondHi)) return 0;
        for (size_t i = 2; i < row.length; ++i)
            if (at(i) < 0x80 || at(i) > 0xBF) return 0;
        return row.length;
    }
    return 0;
}

std::vector<std::string> modelPieces(std::string_view s) {
    std::vector<std::string> out;
    for (size_t pos = 0; pos < s.size();) {
        size_t len = modelLengthAt(s, pos);
        if (len == 0) {
            out.push_back(FFFD);
            pos += 1;
        } else {
            out.emplace_back(s.substr(pos, len));
            pos += len;
        }
    }
    return out;
}

bool modelValid(std::string_view s) {
    for (size_t pos = 0; pos < s.size();) {
        size_t len = modelLengthAt(s, pos);
        if (len == 0) return false;
        pos += len;
    }
    return true;
}

std::string join(const std::vector<std::string>& v) {
    std::string out;
    for (const auto& p : v) out += p;
    return out;
}

// Checks one input against the model and the properties every output must
// have; returns false (after reporting) on the first mismatch.
bool checkInput(std::string_view text) {
    std::vector<std::string> got = pieces(text);
    std::vector<std::string> want = modelPieces(text);
    std::string joined = join(got);
    const bool valid = modelValid(text);
    bool ok = got == want && modelValid(joined) && isValidUtf8(text) == valid &&
              isValidUtf8(joined) && (!valid || joined == text);
    // A well-formed piece is a view into the text right where the step
    // began; a replacement stands for exactly one byte.
    Utf8Iterator it{text};
    while (ok) {
        const size_t before = it.pos;
        auto piece = nextUtf8Sequence(it);
        if (!piece) {
            ok = it.pos == text.size() || text.empty();
            break;
        }
        if (piece->data() == text.data() + before) ok = it.pos == before + piece->size();
        else ok = *piece == kReplacementCharacter && it.pos == before + 1;
    }
    if (!ok) {
        std::string hex;
        for (unsigned char c : text) hex += std::to_string(c) + " ";
        ADD_FAILURE() << "input bytes (decimal): " << hex;
    }
    return ok;
}

TEST(Utf8, Cases) {
    struct Case {
        const char* name;
        std::string input;
        std::vector<std::string> want;
    } cases[] = {
        {"empty", "", {}},
        {"ascii", "ab", {"a", "b"}},
        {"two-byte", "\xC3\xA9", {"\xC3\xA9"}},
        {"three-byte", "\xE2\x82\xAC", {"\xE2\x82\xAC"}},
        {"four-byte", "\xF0\x9F\x98\x80", {"\xF0\x9F\x98\x80"}},
        {"U+FFFD in the text stays", "\xEF\xBF\xBD", {FFFD}},
        {"lead without continuation", "a\xC3(", {"a", FFFD, "("}},
        {"overlong two-byte", "\xC0\x80", {FFFD, FFFD}},
        {"overlong slash", "\xC0\xAF", {FFFD, FFFD}},
        {"overlong three-byte", "\xE0\x80\xAF", {FFFD, FFFD, FFFD}},
        {"overlong four-byte", "\xF0\x8F\xBF\xBF", {FFFD, FFFD, FFFD, FFFD}},
        {"surrogate", "\xED\xA0\x80", {FFFD, FFFD, FFFD}},
        {"lone continuation", "\x80", {FFFD}},
        {"above U+10FFFF", "\xF4\x90\x80\x80", {FFFD, FFFD, FFFD, FFFD}},
        {"five-byte lead", "\xF8\x88\x80\x80\x80", {FFFD, FFFD, FFFD, FFFD, FFFD}},
        {"0xFF mid-text", "a\xFF" "b", {"a", FFFD, "b"}},
        // Sequences cut short keep the text after them.
        {"cut three-byte before ASCII", "a\xE2" "A", {"a", FFFD, "A"}},
        {"cut three-byte at the end", "a\xE2\x82", {"a", FFFD, FFFD}},
        {"cut two-byte at the end", "a\xC3", {"a", FFFD}},
        {"cut four-byte at the end", "\xF0\x9F\x98", {FFFD, FFFD, FFFD}},
        {"cut then whole", "\xE2\x82\xE2\x82\xAC", {FFFD, FFFD, "\xE2\x82\xAC"}},
        {"cut four-byte before a two-byte", "\xF0\xC3\xA9", {FFFD, "\xC3\xA9"}},
        // The edges of each row of the well-formed table.
        {"U+007F", "\x7F", {"\x7F"}},
        {"U+0080", "\xC2\x80", {"\xC2\x80"}},
        {"U+07FF", "\xDF\xBF", {"\xDF\xBF"}},
        {"U+0800", "\xE0\xA0\x80", {"\xE0\xA0\x80"}},
        {"U+D7FF", "\xED\x9F\xBF", {"\xED\x9F\xBF"}},
        {"U+DFFF", "\xED\xBF\xBF", {FFFD, FFFD, FFFD}},
        {"U+E000", "\xEE\x80\x80", {"\xEE\x80\x80"}},
        {"U+FFFF", "\xEF\xBF\xBF", {"\xEF\xBF\xBF"}},
        {"U+10000", "\xF0\x90\x80\x80", {"\xF0\x90\x80\x80"}},
        {"U+10FFFF", "\xF4\x8F\xBF\xBF", {"\xF4\x8F\xBF\xBF"}},
        {"NUL is a character", std::string("\0", 1), {std::string("\0", 1)}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pieces(c.input), c.want) << c.name;
        checkInput(c.input);
    }
}

// Every input of one and two bytes, against the model and the properties.
TEST(Utf8, AllOneAndTwoByteInputs) {
    for (int a = 0; a < 256; ++a) {
        std::string one(1, static_cast<char>(a));
        if (!checkInput(one)) return;
        for (int b = 0; b < 256; ++b) {
            std::string two{static_cast<char>(a), static_cast<char>(b)};
            if (!checkInput(two)) return;
        }
    }
}

// Longer inputs over one byte from each class the decoder tells apart (the
// edges of every range in the well-formed table), all combinations.
TEST(Utf8, ThreeAndFourByteInputsOverByteClasses) {
    const uint8_t reps[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF, 0xE0,
                            0xE1, 0xEC, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xF7, 0xF8, 0xFF};
    for (uint8_t a : reps)
        for (uint8_t b : reps)
            for (uint8_t c : reps) {
                std::string three{static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)};
                if (!checkInput(three)) return;
                for (uint8_t d : reps) {
                    std::string four = three + static_cast<char>(d);
                    if (!checkInput(four)) return;
                }
            }
}

// Long texts are checked a block of bytes at a time: sequences, whole,
// cut, overlong or of a bad lead, at every place in and across the blocks
// of an ASCII text, one alone and two apart, agree with the model.
TEST(Utf8, SequencesAtEveryPlaceOfALongText) {
    const std::vector<std::string> sequences = {
        "\xc3\xa9",         "\xe2\x82\xac",     "\xf0\x9f\x98\x80", "\xc3",         "\xe2\x82",
        "\xf0\x9f\x98",     "\xc0\xaf",         "\xe0\x80\xaf",     "\xed\xa0\x80", "\xf4\x90\x80\x80",
        "\x80",             "\xff"};
    for (const std::string& seq : sequences) {
        for (size_t at = 0; at < 40; ++at) {
            std::string text(48, 'a');
            text.replace(at, 0, seq);
            if (!checkInput(text)) return;
            std::string two = text;
            two.replace(std::min(two.size(), at + seq.size() + 19), 0, "\xc3\xa9");
            if (!checkInput(two)) return;
        }
    }
}

// Every scalar value comes out as one piece whose code point is itself.
TEST(Utf8, EveryScalarValueRoundTrips) {
    for (uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
        if (cp == 0xD800) cp = 0xE000;
        std::string s;
        appendUtf8(s, cp);
        Utf8Iterator it{s};
        auto piece = nextUtf8Sequence(it);
        ASSERT_TRUE(piece.has_value()) << cp;
        ASSERT_EQ(*piece, s) << cp;
        ASSERT_EQ(utf8CodePoint(*piece), cp) << cp;
        ASSERT_FALSE(nextUtf8Sequence(it).has_value()) << cp;
    }
}

TEST(Utf8, CodePointOfPieces) {
    EXPECT_EQ(utf8CodePoint("A"), 0x41u);
    EXPECT_EQ(utf8CodePoint("\xC3\xA9"), 0xE9u);
    EXPECT_EQ(utf8CodePoint("\xE2\x86\x92"), 0x2192u);
    EXPECT_EQ(utf8CodePoint(kReplacementCharacter), 0xFFFDu);
    EXPECT_EQ(utf8CodePoint("\xF0\x9F\x98\x80"), 0x1F600u);
}

}  // namespace
}  // namespace mk
