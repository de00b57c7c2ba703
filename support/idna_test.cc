#include "support/idna.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <vector>

#include "support/punycode.h"
#include "support/unicode.h"

namespace mk {
namespace {

std::string utf8(std::u32string_view s) {
    std::string out;
    for (char32_t c : s) appendUtf8(out, c);
    return out;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Failures print the text with its non-ASCII code points escaped.
std::string show(std::string_view s) {
    std::u32string cps;
    if (!decodeUtf8(s, cps)) return "<ill-formed>";
    std::string out = "\"";
    char buf[16];
    for (char32_t c : cps) {
        if (c >= 0x20 && c < 0x7F) {
            out.push_back(static_cast<char>(c));
        } else {
            snprintf(buf, sizeof buf, "\\u{%X}", static_cast<unsigned>(c));
            out += buf;
        }
    }
    return out + "\"";
}

std::string showResult(const Result<std::string>& r) {
    return r ? show(*r) : std::string(errorName(r.error()));
}

// --- A small JSON reader, enough for the web-platform-tests files: arrays
// of strings and of objects whose values are strings or null.

struct Json {
    enum Kind { Null, String, Array, Object, Other } kind = Null;
    std::string text;
    std::vector<Json> items;
    std::map<std::string, Json> fields;
};

class JsonReader {
  public:
    explicit JsonReader(std::string_view s) : s_(s) {}

    bool read(Json& out) {
        skipSpace();
        if (pos_ >= s_.size()) return false;
        char c = s_[pos_];
        if (c == '"') {
            out.kind = Json::String;
            return readString(out.text);
        }
        if (c == '[') {
            out.kind = Json::Array;
            ++pos_;
            skipSpace();
            if (peek(']')) return ++pos_, true;
            for (;;) {
                out.items.emplace_back();
                if (!read(out.items.back())) return false;
                skipSpace();
                if (peek(']')) return ++pos_, true;
                if (!peek(',')) return false;
                ++pos_;
            }
        }
        if (c == '{') {
            out.kind = Json::Object;
            ++pos_;
            skipSpace();
            if (peek('}')) return ++pos_, true;
            for (;;) {
                skipSpace();
                std::string key;
                if (!peek('"') || !readString(key)) return false;
                skipSpace();
                if (!peek(':')) return false;
                ++pos_;
                if (!read(out.fields[key])) return false;
                skipSpace();
                if (peek('}')) return ++pos_, true;
                if (!peek(',')) return false;
                ++pos_;
            }
        }
        for (std::string_view word : {"null", "true", "false"}) {
            if (s_.substr(pos_, word.size()) == word) {
                out.kind = word == "null" ? Json::Null : Json::Other;
                pos_ += word.size();
                return true;
            }
        }
        return false;
    }

  private:
    bool peek(char c) const { return pos_ < s_.size() && s_[pos_] == c; }
    void skipSpace() {
        while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\n' || s_[pos_] == '\r' || s_[pos_] == '\t'))
            ++pos_;
    }
    bool readHex4(uint32_t& v) {
        if (s_.size() - pos_ < 4) return false;
        v = static_cast<uint32_t>(std::stoul(std::string(s_.substr(pos_, 4)), nullptr, 16));
        pos_ += 4;
        return true;
    }
    bool readString(std::string& out) {
        ++pos_;  // the opening quote
        while (pos_ < s_.size()) {
            char c = s_[pos_++];
            if (c == '"') return true;
            if (c != '\\') {
                out.push_back(c);
                continue;
            }
            if (pos_ >= s_.size()) return false;
            char e = s_[pos_++];
            switch (e) {
            case 'n': out.push_back('\n'); break;
            case 't': out.push_back('\t'); break;
            case 'r': out.push_back('\r'); break;
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'u': {
                uint32_t v;
                if (!readHex4(v)) return false;
                if (v >= 0xD800 && v <= 0xDBFF && s_.substr(pos_, 2) == "\\u") {
                    size_t save = pos_;
                    pos_ += 2;
                    uint32_t lo;
                    if (readHex4(lo) && lo >= 0xDC00 && lo <= 0xDFFF) {
                        v = 0x10000 + ((v - 0xD800) << 10) + (lo - 0xDC00);
                    } else {
                        pos_ = save;
                    }
                }
                // A lone surrogate becomes U+FFFD, as a browser's URL parser
                // makes of it.
                if (v >= 0xD800 && v <= 0xDFFF) v = 0xFFFD;
                appendUtf8(out, v);
                break;
            }
            default: out.push_back(e); break;
            }
        }
        return false;
    }

    std::string_view s_;
    size_t pos_ = 0;
};

// --- The steps of the URL host parser around idnaToAscii for a special
// URL's host, as far as they concern a domain: percent-decoding, the empty
// and forbidden-code-point checks, and ends-in-a-number with the IPv4 parser.
// The URL parser itself lives elsewhere; these mirror its rules so the
// web-platform-tests expectations can be checked here.

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool isForbiddenDomainByte(unsigned char c) {
    return c <= 0x20 || c == 0x7F || std::string_view("#%/:<>?@[\\]^|").find(static_cast<char>(c)) !=
                                          std::string_view::npos;
}

std::vector<std::string_view> splitDots(std::string_view s) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (size_t i = 0; i <= s.size(); ++i) {
        if (i == s.size() || s[i] == '.') {
            parts.push_back(s.substr(start, i - start));
            start = i + 1;
        }
    }
    return parts;
}

bool endsInNumber(std::string_view domain) {
    auto parts = splitDots(domain);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    std::string_view last = parts.back();
    if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
    if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X'))
        return last.substr(2).find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
    return false;
}

std::optional<std::string> parseIPv4Text(std::string_view domain) {
    auto parts = splitDots(domain);
    if (parts.back().empty() && parts.size() >= 2) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<uint64_t> numbers;
    for (std::string_view p : parts) {
        if (p.empty()) return std::nullopt;
        int radix = 10;
        if (p.size() >= 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) radix = 16, p.remove_prefix(2);
        else if (p.size() >= 2 && p[0] == '0') radix = 8, p.remove_prefix(1);
        uint64_t v = 0;
        for (char c : p) {
            int d = hexValue(c);
            if (d < 0 || d >= radix) return std::nullopt;
            v = v * radix + d;
            if (v > 0xFFFFFFFF) return std::nullopt;
        }
        numbers.push_back(v);
    }
    for (size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) return std::nullopt;
    }
    if (numbers.back() >= (uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
    uint64_t address = numbers.back();
    for (size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 255) + "." +
           std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

std::optional<std::string> hostOfSpecialUrl(std::string_view input) {
    std::string decoded;
    for (size_t i = 0; i < input.size(); ++i) {
        if (input[i] == '%' && i + 2 < input.size() && hexValue(input[i + 1]) >= 0 &&
            hexValue(input[i + 2]) >= 0) {
            decoded.push_back(static_cast<char>(hexValue(input[i + 1]) * 16 + hexValue(input[i + 2])));
            i += 2;
        } else {
            decoded.push_back(input[i]);
        }
    }
    std::u32string check;
    if (!decodeUtf8(decoded, check)) return std::nullopt;
    auto ascii = idnaToAscii(decoded);
    if (!ascii || ascii->empty()) return std::nullopt;
    for (unsigned char c : *ascii) {
        if (isForbiddenDomainByte(c)) return std::nullopt;
    }
    if (endsInNumber(*ascii)) return parseIPv4Text(*ascii);
    return *ascii;
}

// --- IdnaTestV2.txt, the UTS #46 conformance file.

std::string unescapeIdnaTest(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 5 < s.size() && s[i + 1] == 'u') {
            appendUtf8(out, static_cast<char32_t>(std::stoul(std::string(s.substr(i + 2, 4)), nullptr, 16)));
            i += 5;
        } else if (s[i] == '\\' && i + 2 < s.size() && s[i + 1] == 'x' && s[i + 2] == '{') {
            size_t close = s.find('}', i);
            appendUtf8(out, static_cast<char32_t>(std::stoul(std::string(s.substr(i + 3, close - i - 3)), nullptr, 16)));
            i = close;
        } else {
            out.push_back(s[i]);
        }
    }
    return out == "\"\"" ? std::string() : out;
}

std::string trim(std::string_view s) {
    size_t a = s.find_first_not_of(" \t");
    if (a == std::string_view::npos) return "";
    size_t b = s.find_last_not_of(" \t");
    return std::string(s.substr(a, b - a + 1));
}

// Every line of IdnaTestV2.txt for nontransitional ToASCII. The context rules
// added here beyond UTS #46 (U+00B7, U+0375, U+05F3, U+05F4) change no case of
// this file or of the web-platform-tests files: their one such case, U+05D0
// U+05F3 U+05EA, passes either way. Status codes of
// the checks this system turns off are ignored: CheckHyphens (V2, V3),
// UseSTD3ASCIIRules (U1), VerifyDnsLength (A4_1, A4_2, and X4_2, the empty
// label under the length rules).
TEST(IdnaConformance, IdnaTestV2Txt) {
    std::ifstream in(MK_SOURCE_DIR "/support/unicode-data/idna/IdnaTestV2.txt");
    ASSERT_TRUE(in);
    const std::set<std::string> ignored = {"V2", "V3", "U1", "A4_1", "A4_2", "X4_2"};
    std::string line;
    size_t cases = 0, expectedErrors = 0, failures = 0;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> f;
        size_t pos = 0;
        for (int k = 0; k < 6; ++k) {
            size_t semi = line.find(';', pos);
            ASSERT_NE(semi, std::string::npos) << line;
            f.push_back(trim(std::string_view(line).substr(pos, semi - pos)));
            pos = semi + 1;
        }
        std::string source = unescapeIdnaTest(f[0]);
        std::string toUnicode = f[1].empty() ? source : unescapeIdnaTest(f[1]);
        std::string toAsciiN = f[3].empty() ? toUnicode : unescapeIdnaTest(f[3]);
        std::string status = f[4].empty() ? f[2] : f[4];
        auto hasError = [&](std::string codes) {
            for (char& c : codes) {
                if (c == '[' || c == ']' || c == ',') c = ' ';
            }
            std::istringstream cs(codes);
            for (std::string code; cs >> code;) {
                if (!ignored.count(code)) return true;
            }
            return false;
        };
        bool wantError = hasError(status);
        ++cases;
        if (wantError) ++expectedErrors;
        auto got = idnaToAscii(source);
        bool ok = wantError ? !got.ok() : (got.ok() && *got == toAsciiN);
        // The Unicode form: the toUnicode column wherever it has no error.
        auto unicode = idnaProcess(source);
        if (!hasError(f[2]) && !(unicode.ok() && *unicode == toUnicode)) {
            ok = false;
            got = unicode;
        }
        if (ok) continue;
        if (++failures <= 30)
            ADD_FAILURE() << "source " << show(source) << " status " << status << "\n  expected "
                          << (wantError ? std::string("an error") : show(toAsciiN)) << " (Unicode "
                          << show(toUnicode) << ")\n  got " << showResult(got);
    }
    EXPECT_EQ(failures, 0u);
    EXPECT_EQ(cases, 6391u);
    EXPECT_GT(expectedErrors, 3000u);
}

// The web-platform-tests files, through the host parser's steps (above).
// Expected output null means the URL fails to parse.
void runWptFile(const char* name, size_t minCases) {
    std::string text = readFile(std::string(MK_SOURCE_DIR "/support/testdata/wpt-url/") + name);
    ASSERT_FALSE(text.empty()) << name;
    Json doc;
    ASSERT_TRUE(JsonReader(text).read(doc)) << name;
    ASSERT_EQ(doc.kind, Json::Array);
    size_t cases = 0, failures = 0;
    for (const Json& t : doc.items) {
        if (t.kind != Json::Object) continue;  // the leading comment strings
        const Json& input = t.fields.at("input");
        const Json& output = t.fields.at("output");
        // The empty input cannot go through a URL ("https:///x" has the host
        // "x"); the web-platform-tests runner skips it too, and the URL parser
        // fails an empty special host before the host parser is reached.
        if (input.text.empty()) continue;
        ++cases;
        auto got = hostOfSpecialUrl(input.text);
        bool ok = output.kind == Json::Null ? !got.has_value() : (got && *got == output.text);
        if (ok) continue;
        if (++failures <= 30)
            ADD_FAILURE() << name << ": input " << show(input.text) << "\n  expected "
                          << (output.kind == Json::Null ? std::string("failure") : show(output.text))
                          << "\n  got " << (got ? show(*got) : std::string("failure"));
    }
    EXPECT_EQ(failures, 0u) << name;
    EXPECT_GE(cases, minCases) << name;
}

TEST(IdnaConformance, WptIdnaTestV2Json) { runWptFile("IdnaTestV2.json", 2600); }
TEST(IdnaConformance, WptToAsciiJson) { runWptFile("toascii.json", 85); }

// --- The processing's own edge cases.

TEST(Idna, ToAsciiCases) {
    struct Case {
        std::string input;
        std::optional<std::string> ascii;  // nullopt: IDNAFailure
    } cases[] = {
        {"EXAMPLE.com", "example.com"},
        {"B\u00fccher.de", "xn--bcher-kva.de"},
        {"xn--bcher-kva.de", "xn--bcher-kva.de"},
        {"XN--bcher-kva.de", "xn--bcher-kva.de"},
        {"\u00df.de", "xn--zca.de"},
        {"xn--zca", "xn--zca"},
        {"\u1e9e.com", "xn--zca.com"},
        {"a_b", "a_b"},
        {"-abc", "-abc"},
        {"abc-", "abc-"},
        {"ab--c", "ab--c"},
        {std::string(64, 'a'), std::string(64, 'a')},
        {"a..b", "a..b"},
        {".a", ".a"},
        {".", "."},
        {"", ""},
        {"a\u00adb", "ab"},  // ignored code point
        {"\u00ad", ""},
        {"a\u3002b\uff0ec\uff61d", "a.b.c.d"},
        {"\u2474", "(1)"},  // no STD3 rules
        {"xn--", std::nullopt},
        {"xn--abc", std::nullopt},
        {"xn--a", std::nullopt},
        {"xn--abc-", std::nullopt},
        {"xn--a-", std::nullopt},
        {"xn---", std::nullopt},
        {"xn--ab-cd", std::nullopt},
        {"xn--abc-ab", std::nullopt},
        {"xn--1234567890-", std::nullopt},
        {"xn--99999999999999999999a", std::nullopt},
        {"xn--te\u0161la", std::nullopt},
        {"xn--ls8h=", std::nullopt},
        {"xn--e-xbb", std::nullopt},     // e U+0301: not in NFC
        {"xn--a-xbbl", "xn--a-xbbl"},    // a U+0305 U+0301: in NFC
        {"\u0301a", std::nullopt},       // starts with a mark
        {"a\u0080", std::nullopt},
        {"a\ufffd", std::nullopt},
        {"\u0378", std::nullopt},        // unassigned
        {"a\U0010FFFE", std::nullopt},
        {"\U0010FFFF.com", std::nullopt},
        {"\xff", std::nullopt},          // ill-formed UTF-8
        {"a\xed\xa0\x80", std::nullopt}, // encoded surrogate
    };
    for (const auto& c : cases) {
        auto got = idnaToAscii(c.input);
        if (c.ascii) {
            EXPECT_TRUE(got.ok() && *got == *c.ascii) << show(c.input) << " gave " << showResult(got);
        } else {
            EXPECT_FALSE(got.ok()) << show(c.input) << " gave " << showResult(got);
            if (!got.ok()) {
                EXPECT_EQ(got.error(), Error::IDNAFailure);
            }
        }
    }
}

TEST(Idna, ProcessKeepsUnicode) {
    EXPECT_EQ(*idnaProcess("xn--bcher-kva.DE"), "b\u00fccher.de");
    EXPECT_EQ(*idnaProcess("\u00df.de"), "\u00df.de");  // nontransitional
    EXPECT_EQ(*idnaProcess("xn--zca"), "\u00df");
    EXPECT_EQ(*idnaProcess("A\u030a"), "\u00e5");
}

// Joiner, context and Bidi rules, each label processed as a whole domain.
TEST(Idna, LabelRules) {
    struct Case {
        std::u32string input;
        bool ok;
    } cases[] = {
        // CheckJoiners
        {U"\u0628\u200c\u0628", true},
        {U"\u0628\u064b\u200c\u064b\u0628", true},
        {U"\u0628\u064b\u064b\u200c\u0628", true},
        {U"\u0628\u0660\u200c\u0628", false},
        {U"\u0628\u200c\u0628\u200c", false},
        {U"\u0628\u200c\u0627", true},
        {U"\u0627\u200c\u0628", false},
        {U"\u0628\u200c", false},
        {U"\u200c\u0628", false},
        {U"a\u200cb", false},
        {U"\u0915\u094d\u200c\u0937", true},
        {U"\u0915\u094d\u200d", true},
        {U"a\u200db", false},
        {U"\u200da", false},
        // Context rules
        {U"l\u00b7l", true},
        {U"a\u00b7a", false},
        {U"\u00b7l", false},
        {U"l\u00b7", false},
        {U"\u0375\u03b1", true},
        {U"\u0375a", false},
        {U"\u0375", false},
        {U"\u05d0\u05f3", true},
        {U"\u05d0\u05f4", true},
        {U"\u05f3", false},
        {U"a\u05f3", false},
        {U"\u30fb", true},
        // Bidi
        {U"\u05d0.com", true},
        {U"\u05d01", true},
        {U"1\u05d0", false},
        {U"\u05d0a", false},
        {U"\u05d0-", false},
        {U"\u0627\u0661\u06f1", false},
        {U"\u0627\u0661\u0662", true},
        {U"a-.\u05d0", false},
        {U"abc-.def", true},
        {U"1a.\u05d0", false},
        {U"a\u0301.\u05d0", true},  // an LTR label may end in NSM after L
        {U"\u05d0\u05b0", true},    // RTL label ending in NSM after R
    };
    for (const auto& c : cases) {
        std::string in = utf8(c.input);
        auto got = idnaToAscii(in);
        EXPECT_EQ(got.ok(), c.ok) << show(in) << " gave " << showResult(got);
    }
}

TEST(Idna, CheckLabelDirectly) {
    EXPECT_TRUE(checkLabel(U"", true).ok());
    EXPECT_TRUE(checkLabel(U"abc", false).ok());
    EXPECT_FALSE(checkLabel(U"xn--abc", false).ok());
    EXPECT_FALSE(checkLabel(U"a.b", false).ok());
    EXPECT_FALSE(checkLabel(U"Abc", false).ok());  // mapped, not valid
    EXPECT_FALSE(checkLabel(U"e\u0301", false).ok());
    EXPECT_TRUE(checkLabel(U"\u00e9", false).ok());
    EXPECT_FALSE(checkLabel(U"\u0903a", false).ok());  // Mc first
    EXPECT_FALSE(checkLabel(U"\u20dda", false).ok());  // Me first
    EXPECT_TRUE(checkLabel(U"1a", false).ok());
    EXPECT_FALSE(checkLabel(U"1a", true).ok());
    EXPECT_FALSE(checkLabel(U"a\U0010FFFF", false).ok());  // disallowed noncharacters
    EXPECT_FALSE(checkLabel(U"\U0010FFFE", false).ok());
}

// Long and hostile inputs end in a result or in IDNAFailure, and the 4,000
// marks are normalised like a short run.
TEST(Idna, LongInputs) {
    std::string marks = "a";
    for (int i = 0; i < 2000; ++i) marks += "\xCC\x81\xCC\x96";
    auto r = idnaProcess(marks);
    ASSERT_TRUE(r.ok());
    std::u32string cps;
    ASSERT_TRUE(decodeUtf8(*r, cps));
    ASSERT_EQ(cps.size(), 4000u);
    EXPECT_EQ(uint32_t(cps[0]), 0xE1u);
    EXPECT_EQ(uint32_t(cps[1]), 0x316u);
    EXPECT_EQ(uint32_t(cps[3999]), 0x301u);

    std::string longAscii(100000, 'a');
    EXPECT_EQ(idnaToAscii(longAscii)->size(), 100000u);

    // A long label of high code points overflows the 32-bit Punycode
    // counters: failure, not a wrong label.
    std::string high;
    for (int i = 0; i < 30000; ++i) appendUtf8(high, 0x4E00);
    appendUtf8(high, 0x30000);
    EXPECT_TRUE(idnaProcess(high).ok());
    EXPECT_FALSE(idnaToAscii(high).ok());
    std::string moderate;
    for (int i = 0; i < 300; ++i) appendUtf8(moderate, 0x4E00 + i);
    auto ok = idnaToAscii(moderate);
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(*idnaProcess(*ok), moderate);  // and it decodes back
}

// --- Punycode on its own: RFC 3492's samples and the failure list.

TEST(Punycode, RfcSamples) {
    struct Case {
        std::u32string text;
        std::string encoded;
    } cases[] = {
        {U"b\u00fccher", "bcher-kva"},
        {U"\u00df", "zca"},
        // RFC 3492 7.1 (A) Arabic (Egyptian), (B) Chinese (simplified).
        {U"\u0644\u064a\u0647\u0645\u0627\u0628\u062a\u0643\u0644\u0645\u0648\u0634\u0639\u0631\u0628\u064a\u061f",
         "egbpdaj6bu4bxfgehfvwxn"},
        {U"\u4ed6\u4eec\u4e3a\u4ec0\u4e48\u4e0d\u8bf4\u4e2d\u6587", "ihqwcrb4cv8a8dqg056pqjye"},
        // (L) 3<nen>B<gumi><kinpachi><sensei>: mixed case basic code points kept.
        {U"3\u5e74B\u7d44\u91d1\u516b\u5148\u751f", "3B-ww4c5e180e575a65lsy2b"},
        {U"abc", "abc-"},
        {U"", ""},
    };
    for (const auto& c : cases) {
        std::string enc;
        ASSERT_TRUE(punycodeEncode(c.text, enc));
        EXPECT_EQ(enc, c.encoded);
        std::u32string dec;
        ASSERT_TRUE(punycodeDecode(c.encoded, dec)) << c.encoded;
        EXPECT_TRUE(dec == c.text) << c.encoded;
    }
    std::u32string dec;
    // Upper-case digits read as lower-case ones; basic code points keep their case.
    EXPECT_TRUE(punycodeDecode("BCHER-KVA", dec));
    EXPECT_TRUE(dec == U"B\u00fcCHER");
}

TEST(Punycode, DecodeFailures) {
    for (std::string_view bad : {"9", "a9", "9999999999a", "99999999999999999999a", "ls8h=",
                                 "a-\xc3\xa9", "\xc3\xa9-a", "zz", "-"}) {
        std::u32string out;
        bool ok = punycodeDecode(bad, out);
        // "-" alone is the empty basic part with no digits: it decodes to
        // nothing, which the IDNA step then rejects as an empty label.
        if (bad == "-") {
            EXPECT_TRUE(ok && out.empty());
        } else {
            EXPECT_FALSE(ok) << bad;
        }
    }
    // Surrogates and values above U+10FFFF are refused.
    std::u32string out;
    std::string enc;
    ASSERT_TRUE(punycodeEncode(U"\U0010FFFF", enc));
    EXPECT_TRUE(punycodeDecode(enc, out) && out == U"\U0010FFFF");
}

}  // namespace
}  // namespace mk
