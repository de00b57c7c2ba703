// Tests of the URL parser and URL hosts: the web-platform-tests URL cases,
// then tables of edge cases for request targets, hosts, addresses and
// percent-decoding, and the allocator contract (OutOfMemory, nothing leaked).
#include "support/url.h"
#include "support/utf8.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/domain_to_ascii.h"

namespace mk {
namespace {

// ---------------------------------------------------------------------------
// A small JSON reader, enough for the test data: objects, arrays, strings,
// null, booleans and (skipped) numbers. Lone UTF-16 surrogates in "\u"
// escapes become U+FFFD, as a browser does when it turns a JavaScript string
// into the scalar values a URL parser sees.

struct Json {
    // Tells which of the fields below holds the value; the others keep their defaults. The default
    // is Null, so a fresh Json already is the "null" value.
    enum Kind { Null, Bool, Number, String, Array, Object } kind = Null;
    bool boolean = false;
    std::string str;
    std::vector<Json> items;
    // Kept in source order, duplicates included; get() scans from the front, so the first of two
    // equal keys wins.
    std::vector<std::pair<std::string, Json>> members;

    // Returns null when the key is absent, and for any value that is not an object, since its
    // member list is empty. The pointer goes into this value and is valid only as long as the
    // member list is not changed.
    const Json* get(std::string_view key) const {
        for (const auto& [k, v] : members)
            if (k == key) return &v;
        return nullptr;
    }
};

// A recursive-descent reader over a borrowed text, which must outlive it. value() calls itself for
// nested arrays and objects, so stack use grows with the nesting depth. Malformed input ends in an
// exception from fail(), never in a partial value.
class JsonReader {
  public:
    explicit JsonReader(std::string_view text) : s_(text) {}

    // Exactly one value may be present: after it only whitespace is accepted, so a truncated or
    // doubled document is not read as a shorter valid one.
    Json parseDocument() {
        Json v = value();
        ws();
        if (pos_ != s_.size()) fail("trailing text");
        return v;
    }

  private:
    // Being noreturn, it lets peek(), value() and string() end a branch here without returning
    // anything. The message carries the byte offset reached so far.
    [[noreturn]] void fail(const char* what) {
        throw std::runtime_error(std::string("bad JSON at ") + std::to_string(pos_) + ": " + what);
    }
    void ws() {
        while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\n' || s_[pos_] == '\r' || s_[pos_] == '\t')) ++pos_;
    }
    // Skips whitespace and returns the next byte without consuming it. After it returns, s_[pos_]
    // is a valid read, which callers rely on when they then advance by one.
    char peek() {
        ws();
        if (pos_ >= s_.size()) fail("unexpected end");
        return s_[pos_];
    }
    void expect(char c) {
        if (peek() != c) fail("unexpected character");
        ++pos_;
    }
    // Consumes the word only on a full match, so value() can try one word after another from the
    // same position. What follows the word is not looked at: in "nullx" the "x" stays behind and
    // trips the caller's next expect() or the trailing-text check.
    bool literal(std::string_view word) {
        if (s_.substr(pos_, word.size()) != word) return false;
        pos_ += word.size();
        return true;
    }

    // Reads one value starting at or before its first byte and leaves pos_ just past its last one.
    // The first byte alone decides the kind.
    Json value() {
        Json v;
        char c = peek();
        if (c == '{') {
            v.kind = Json::Object;
            ++pos_;
            // The empty object is handled before the loop, because the loop demands a key first.
            // That is also why a trailing comma fails: after "," the loop wants a quote and finds
            // the brace.
            if (peek() == '}') return ++pos_, v;
            for (;;) {
                std::string key = string();
                expect(':');
                // std::move is only a cast here; the key is moved when the pair is built, which
                // happens after the nested value() has returned.
                v.members.emplace_back(std::move(key), value());
                if (peek() == ',') ++pos_;
                else return expect('}'), v;
            }
        }
        if (c == '[') {
            v.kind = Json::Array;
            ++pos_;
            // As with objects, "[]" must be caught first: the loop would otherwise call value() on
            // "]" and fail.
            if (peek() == ']') return ++pos_, v;
            for (;;) {
                v.items.push_back(value());
                if (peek() == ',') ++pos_;
                else return expect(']'), v;
            }
        }
        if (c == '"') {
            v.kind = Json::String;
            v.str = string();
            return v;
        }
        if (literal("null")) return v;
        if (literal("true")) return v.kind = Json::Bool, v.boolean = true, v;
        if (literal("false")) return v.kind = Json::Bool, v;
        // The characters of a number are swallowed as a run and neither checked nor stored, so str
        // stays empty. No comparison in these tests needs a number's value.
        if (c == '-' || (c >= '0' && c <= '9')) {
            while (pos_ < s_.size() && std::string_view("+-.eE0123456789").find(s_[pos_]) != std::string_view::npos) ++pos_;
            v.kind = Json::Number;
            return v;
        }
        fail("unexpected value");
    }

    uint32_t hex4() {
        if (s_.size() - pos_ < 4) fail("short \\u escape");
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            char c = s_[pos_++];
            v <<= 4;
            if (c >= '0' && c <= '9') v |= c - '0';
            else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
            else if (c >= 'A' && c <= 'F') v |= c - 'A' + 10;
            else fail("bad \\u escape");
        }
        return v;
    }
    // Decodes a quoted string, leading whitespace allowed. Bytes outside escapes, UTF-8 sequences
    // included, are copied as they are; only escapes are translated.
    std::string string() {
        expect('"');
        std::string out;
        for (;;) {
            if (pos_ >= s_.size()) fail("unterminated string");
            char c = s_[pos_++];
            if (c == '"') return out;
            if (c != '\\') {
                out.push_back(c);
                continue;
            }
            if (pos_ >= s_.size()) fail("unterminated escape");
            char e = s_[pos_++];
            switch (e) {
            case '"': case '\\': case '/': out.push_back(e); break;
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'u': {
                uint32_t cp = hex4();
                if (cp >= 0xD800 && cp <= 0xDBFF && s_.substr(pos_, 2) == "\\u") {
                    size_t save = pos_;
                    pos_ += 2;
                    uint32_t lo = hex4();
                    if (lo >= 0xDC00 && lo <= 0xDFFF) cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                    else pos_ = save;
                }
                if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
                appendUtf8(out, cp);
                break;
            }
            default: fail("bad escape");
            }
        }
    }

    std::string_view s_;
    // Never larger than s_.size(); the substr() calls and the subtraction in hex4() depend on
    // that.
    size_t pos_ = 0;
};

// A file that cannot be opened yields an empty string rather than an error, so the caller has to
// check for emptiness.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Shows control and non-ASCII bytes as escapes, so a failing case can be
// read and copied into the table below.
std::string escaped(std::string_view s) {
    std::string out;
    static const char hex[] = "0123456789abcdef";
    for (char ch : s) {
        // The unsigned value is needed where char is signed: a byte such as 0xC3 would be
        // negative, would count as a control character and would index the hex table below zero.
        auto b = static_cast<unsigned char>(ch);
        if (b < 0x20 || b >= 0x7F || ch == '\\' || ch == '"') {
            if (ch == '\\' || ch == '"') {
                out.push_back('\\');
                out.push_back(ch);
            } else {
                out += "\\x";
                out.push_back(hex[b >> 4]);
                out.push_back(hex[b & 15]);
                out += "\"\"";  // ends the escape, so a following hex digit is not taken in
            }
        } else {
            out.push_back(ch);
        }
    }
    return out;
}

// ---------------------------------------------------------------------------
// web-platform-tests URL cases.

// Every case runs; none is skipped.
TEST(UrlWpt, AllCases) {
    std::string text = readFile(std::string(MK_SOURCE_DIR) + "/support/testdata/wpt-url/urltestdata.json");
    // Catches a missing data file here, where the cause is plain, instead of as a JSON error at
    // offset 0.
    ASSERT_FALSE(text.empty());
    Json doc = JsonReader(text).parseDocument();
    ASSERT_EQ(doc.kind, Json::Array);

    auto* mem = std::pmr::get_default_resource();
    int run = 0;
    for (const Json& c : doc.items) {
        // Array entries that are not objects hold no case. They are passed over and not counted in
        // the total checked at the end.
        if (c.kind != Json::Object) continue;
        // Each case object must have an "input" member, since the result of get() is dereferenced
        // at once. "base" and "failure" may be absent.
        const std::string& input = c.get("input")->str;
        const Json* baseJ = c.get("base");
        const Json* failure = c.get("failure");
        // A "failure" member that is missing or false means the URL must parse.
        bool expectFailure = failure && failure->boolean;

        // Parses the base first, if the case has one, and then the input against it. A base that
        // does not parse makes the whole case a failure, which is what a case expecting failure
        // accepts. The base may die with the lambda because the result owns its own href.
        auto doParse = [&]() -> Result<Url> {
            if (baseJ && baseJ->kind == Json::String) {
                Result<Url> base = parseUrl(mem, baseJ->str);
                if (!base) return base.error();
                return parseUrl(mem, input, &*base);
            }
            return parseUrl(mem, input);
        };
        Result<Url> got = doParse();

        bool matches;
        std::string detail;
        if (expectFailure) {
            matches = !got;
            detail = got ? "parsed to " + got->href : "";
        } else if (!got) {
            matches = false;
            detail = std::string("failed with ") + std::string(errorName(got.error()));
        } else {
            const Url& u = *got;
            // Only these ten members are compared. Other members of a case are ignored, and a
            // listed one that the case leaves out is skipped in the loop below.
            std::pair<const char*, std::string_view> fields[] = {
                {"href", u.href},         {"protocol", u.protocol()}, {"username", u.username()},
                {"password", u.password()}, {"host", u.host()},       {"hostname", u.hostname()},
                {"port", u.port()},       {"pathname", u.pathname()}, {"search", u.search()},
                {"hash", u.hash()},
            };
            matches = true;
            // Goes on after a mismatch, so the message lists all the fields that differ and not
            // just the first.
            for (auto& [name, value] : fields) {
                const Json* want = c.get(name);
                if (!want) continue;
                if (want->str != value) {
                    matches = false;
                    detail += std::string(name) + ": got \"" + escaped(value) + "\" want \"" + escaped(want->str) + "\"; ";
                }
            }
        }

        ++run;
        // A non-fatal check, so one failing case does not hide the ones after it.
        EXPECT_TRUE(matches) << "input \"" << escaped(input) << "\" base "
                             << (baseJ && baseJ->kind == Json::String ? "\"" + escaped(baseJ->str) + "\"" : "null")
                             << ": " << detail;
    }
    // Guards against a shortened data file or a loop that skips cases. The number has to change
    // together with the data file.
    EXPECT_EQ(run, 886);  // every case of the file
}

// ---------------------------------------------------------------------------
// Request targets, parsed against the fixed "file:///" base.

struct TargetCase {
    // A view rather than a C string, because one row contains a NUL byte and gives its length
    // explicitly.
    std::string_view input;
    const char* pathname;  // null: the parse fails
    const char* search = "";
    const char* hash = "";
};

// Some rows worth knowing: "/C|/../.." ends as "/C:/" because a drive letter at the start of a
// file path is not removed by "..". The apostrophe in "/?'a b" becomes "%27" because "file" is a
// special scheme. In "/a\x7f" "b\x01" "c" the literal is split so that the "b" and "c" are not
// read as further hex digits of the escape before them.
TEST(UrlRequestTarget, PathNormalisationAndEncoding) {
    const TargetCase cases[] = {
        {"", "/"},
        {std::string_view(" \x01\x1f \x00", 5), "/"},
        {"/a/./b/../c", "/a/c"},
        {"/a/%2E%2e/b", "/b"},
        {"/a/.%2E", "/"},
        {"/a/%2e", "/a/"},
        {"/..", "/"},
        {"/../../etc/passwd", "/etc/passwd"},
        {"/a/%2e%2E/%2E./.%2e/etc", "/etc"},
        {"/a\\b\\..\\c", "/a/c"},
        {"/a/..%2f", "/a/..%2f"},  // not a dot segment: the "/" is encoded
        {"/x?y#z", "/x", "?y", "#z"},
        {"/x?", "/x"},
        {"/x#", "/x"},
        {"/a b\"^`{}", "/a%20b%22%5E%60%7B%7D"},
        {"/\xc3\xa9", "/%C3%A9"},
        {"/a\tb\nc\rd", "/abcd"},
        {"  /x  ", "/x"},
        {"/a\x7f" "b\x01" "c", "/a%7Fb%01c"},
        {"/C:/x", "/C:/x"},
        {"/C|/x", "/C:/x"},
        {"/C|/../..", "/C:/"},
        {"/?'a b\"#<", "/", "?%27a%20b%22", "#%3C"},
        {"/x#a b`", "/x", "", "#a%20b%60"},
        {"//host/p", "/p"},
        {"//ho st/p", nullptr},
        {"//[::1/p", nullptr},
        {"//h:1/p", nullptr},  // a file host has no port: ":" is a forbidden code point
    };
    auto* mem = std::pmr::get_default_resource();
    for (const TargetCase& c : cases) {
        SCOPED_TRACE("input \"" + escaped(c.input) + "\"");
        Result<Url> u = parseUrl(mem, c.input, &fileBaseUrl());
        // A failed result holds no record, so the row ends here before any field is read.
        if (!c.pathname) {
            ASSERT_FALSE(u);
            EXPECT_EQ(u.error(), Error::InvalidURL);
            continue;
        }
        // The streamed text is evaluated only when the assertion fails, so error() is not called
        // on a successful result.
        ASSERT_TRUE(u) << errorName(u.error());
        EXPECT_EQ(u->pathname(), c.pathname);
        EXPECT_EQ(u->search(), c.search);
        EXPECT_EQ(u->hash(), c.hash);
        EXPECT_EQ(u->protocol(), "file:");
    }
}

// Checks when "//" appears in the serialised form: only a URL with a host has it, even if that
// host is empty.
TEST(UrlRequestTarget, HostAndSignsInHref) {
    auto* mem = std::pmr::get_default_resource();
    Result<Url> plain = parseUrl(mem, "/a", &fileBaseUrl());
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->hostKind, kHostNone);
    EXPECT_EQ(plain->href, "file:/a");

    // A bare "?" leaves an empty query. The sign stays in href, while search() reports an empty
    // text for it, so the two cannot be compared byte for byte.
    Result<Url> bare = parseUrl(mem, "/x?", &fileBaseUrl());
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->href, "file:/x?");
    EXPECT_EQ(bare->search(), "");

    Result<Url> hosted = parseUrl(mem, "//EXAMPLE.com/p", &fileBaseUrl());
    ASSERT_TRUE(hosted);
    EXPECT_EQ(hosted->hostKind, kHostText);
    EXPECT_EQ(hosted->hostname(), "example.com");
    EXPECT_EQ(hosted->href, "file://example.com/p");

    Result<Url> local = parseUrl(mem, "//localhost/p", &fileBaseUrl());
    ASSERT_TRUE(local);
    EXPECT_EQ(local->hostname(), "");
    EXPECT_EQ(local->href, "file:///p");
}

// ---------------------------------------------------------------------------
// Absolute URLs, no base.

struct AbsoluteCase {
    std::string_view input;
    const char* href;  // null: the parse fails
    const char* username = "";
    const char* password = "";
    const char* hostname = "";
    // Empty also when the input names the scheme's default port, which the parser drops.
    const char* port = "";
    const char* pathname = "";
    // Matches most rows with an authority, the empty host included. A row whose URL has no "//"
    // has to name kHostNone itself.
    uint8_t hostKind = kHostText;
    uint8_t opaque = 0;
};

TEST(UrlAbsolute, Fields) {
    // The rows with raw high bytes near the end cover the ways UTF-8 can be malformed: a byte that
    // never occurs (ff), an overlong form (c0 af), a surrogate (ed a0 80), a value above U+10FFFF
    // (f4 90 80 80) and a cut-off sequence (e2 82). The last row is a valid four-byte sequence,
    // encoded byte by byte.
    const AbsoluteCase cases[] = {
        {"nope", nullptr},
        {"1http://h/", nullptr},
        {"/just/a/path", nullptr},
        {"HTTP://H/", "http://h/", "", "", "h", "", "/"},
        {"http://h:80/", "http://h/", "", "", "h", "", "/"},
        {"http://h:00080/", "http://h/", "", "", "h", "", "/"},
        {"https://h:443", "https://h/", "", "", "h", "", "/"},
        {"http://h:/", "http://h/", "", "", "h", "", "/"},
        {"http://h:0065535/", "http://h:65535/", "", "", "h", "65535", "/"},
        {"http://h:65536/", nullptr},
        {"http://h:8a/", nullptr},
        {"sc://h:80/", "sc://h:80/", "", "", "h", "80", "/"},
        {"http://a:b:c@h/", "http://a:b%3Ac@h/", "a", "b%3Ac", "h", "", "/"},
        {"http://a@b@h/", "http://a%40b@h/", "a%40b", "", "h", "", "/"},
        {"http://:p@h/", "http://:p@h/", "", "p", "h", "", "/"},
        {"http://u:@h/", "http://u@h/", "u", "", "h", "", "/"},
        {"http://u@/", nullptr},
        {"http://u@:8/", nullptr},
        {"http:", nullptr},
        {"http://", nullptr},
        {"http:///", nullptr},
        {"http://:8/", nullptr},
        {"sc://", "sc://", "", "", "", "", ""},
        {"sc://:8/", nullptr},
        {"sc://h", "sc://h", "", "", "h", "", ""},
        {"sc:a b?c", "sc:a b?c", "", "", "", "", "a b", kHostNone, 1},
        {"sc:a ?c", "sc:a%20?c", "", "", "", "", "a%20", kHostNone, 1},
        {"sc:a #c", "sc:a%20#c", "", "", "", "", "a%20", kHostNone, 1},
        {"sc:\x01\xc3\xa9\x7f\\", "sc:%01%C3%A9%7F\\", "", "", "", "", "%01%C3%A9%7F\\", kHostNone, 1},
        {"sc:/..//p", "sc:/.//p", "", "", "", "", "//p", kHostNone},
        {"sc:/a\\b", "sc:/a\\b", "", "", "", "", "/a\\b", kHostNone},
        {"http://1.2.3.4/", "http://1.2.3.4/", "", "", "1.2.3.4", "", "/", kHostIPv4},
        {"sc://1.2.3.4/", "sc://1.2.3.4/", "", "", "1.2.3.4", "", "/", kHostText},
        {"http://0x7F.1:81/", "http://127.0.0.1:81/", "", "", "127.0.0.1", "81", "/", kHostIPv4},
        {"http://[0:0::1]/", "http://[::1]/", "", "", "[::1]", "", "/", kHostIPv6},
        {"postgresql://u:p%40w@[::1]:5432/db", "postgresql://u:p%40w@[::1]:5432/db", "u", "p%40w", "[::1]",
         "5432", "/db", kHostIPv6},
        {"postgresql://u@db.example:5432/name", "postgresql://u@db.example:5432/name", "u", "", "db.example",
         "5432", "/name", kHostText},
        {"file:c:\\x", "file:///c:/x", "", "", "", "", "/c:/x", kHostText},
        {"file://localhost/x", "file:///x", "", "", "", "", "/x", kHostText},
        {"http://h/\xff", nullptr},
        {"http://h/\xc0\xaf", nullptr},
        {"http://h/\xed\xa0\x80", nullptr},
        {"http://h/\xf4\x90\x80\x80", nullptr},
        {"http://h/\xe2\x82", nullptr},
        {"http://h/\xf0\x9f\x98\x80", "http://h/%F0%9F%98%80", "", "", "h", "", "/%F0%9F%98%80"},
    };
    auto* mem = std::pmr::get_default_resource();
    for (const AbsoluteCase& c : cases) {
        SCOPED_TRACE("input \"" + escaped(c.input) + "\"");
        Result<Url> u = parseUrl(mem, c.input);
        if (!c.href) {
            ASSERT_FALSE(u) << u->href;
            EXPECT_EQ(u.error(), Error::InvalidURL);
            continue;
        }
        ASSERT_TRUE(u) << errorName(u.error());
        EXPECT_EQ(u->href, c.href);
        EXPECT_EQ(u->username(), c.username);
        EXPECT_EQ(u->password(), c.password);
        EXPECT_EQ(u->hostname(), c.hostname);
        EXPECT_EQ(u->port(), c.port);
        EXPECT_EQ(u->pathname(), c.pathname);
        EXPECT_EQ(u->hostKind, c.hostKind);
        EXPECT_EQ(u->hasOpaquePath, c.opaque);
        // host() must be the hostname plus ":" and port, with the colon only when a port is
        // present. The expected text is built from the other two columns, so the table needs no
        // column of its own.
        std::string host = std::string(c.hostname) + (*c.port ? std::string(":") + c.port : "");
        EXPECT_EQ(u->host(), host);
    }
}

TEST(UrlAbsolute, PortsAndDefaults) {
    auto* mem = std::pmr::get_default_resource();
    const std::pair<const char*, std::optional<uint16_t>> cases[] = {
        {"http://h/", 80},   {"https://h/", 443}, {"ws://h/", 80},       {"wss://h/", 443},
        {"ftp://h/", 21},    {"file:///x", {}},   {"sc://h/", {}},       {"sc://h:0/", 0},
        {"http://h:8080/", 8080}, {"postgresql://h:5432/d", 5432},
    };
    for (const auto& [input, port] : cases) {
        Result<Url> u = parseUrl(mem, input);
        ASSERT_TRUE(u) << input;
        EXPECT_EQ(urlPort(*u), port) << input;
    }
}

// Shows that the slices are offsets into each record's own href and not pointers into the
// original's buffer.
TEST(UrlAbsolute, RecordSurvivesCopyAndMove) {
    auto* mem = std::pmr::get_default_resource();
    auto original = std::make_unique<Url>(*parseUrl(mem, "http://u@h:8/p?q#f"));
    // The copy has to come before the move, which leaves the original's href in an unspecified
    // state.
    Url copy = *original;
    Url moved = std::move(*original);
    // Frees the source before anything is read, so a slice still tied to it would point to
    // released memory.
    original.reset();
    for (const Url* u : {&copy, &moved}) {
        EXPECT_EQ(u->host(), "h:8");
        EXPECT_EQ(u->pathname(), "/p");
        EXPECT_EQ(u->search(), "?q");
        EXPECT_EQ(u->hash(), "#f");
        EXPECT_EQ(urlScheme(*u), "http");
    }
}

// Against a base with an opaque path only a bare fragment resolves, and it keeps the base's path
// and query. There is no segment list to resolve "x" against, and even the empty input fails.
TEST(UrlAbsolute, RelativeAgainstOpaqueBase) {
    auto* mem = std::pmr::get_default_resource();
    Url base = *parseUrl(mem, "sc:opaque?q");
    Result<Url> frag = parseUrl(mem, "#f", &base);
    ASSERT_TRUE(frag);
    EXPECT_EQ(frag->href, "sc:opaque?q#f");
    EXPECT_EQ(frag->hasOpaquePath, 1);
    EXPECT_FALSE(parseUrl(mem, "x", &base));
    EXPECT_FALSE(parseUrl(mem, "", &base));
}

// ---------------------------------------------------------------------------
// Hosts.

std::string dotted(uint32_t networkOrder) {
    uint32_t v = ntohl(networkOrder);
    return std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 255) + "." +
           std::to_string((v >> 8) & 255) + "." + std::to_string(v & 255);
}

TEST(UrlHost, IPv4Parser) {
    const std::pair<const char*, const char*> good[] = {
        {"1.2.3.4", "1.2.3.4"},        {"1.2.3.4.", "1.2.3.4"},       {"256", "0.0.1.0"},
        {"010", "0.0.0.8"},            {"00", "0.0.0.0"},             {"0", "0.0.0.0"},
        {"4294967295", "255.255.255.255"}, {"0xffffffff", "255.255.255.255"},
        {"0XFFFFFFFF", "255.255.255.255"}, {"255.255.65535", "255.255.255.255"},
        {"1.16777215", "1.255.255.255"}, {"0x7f.1", "127.0.0.1"},     {"0x.0x.0", "0.0.0.0"},
        {"0177.0.0.01", "127.0.0.1"},  {"0x7f.0.0.0x1", "127.0.0.1"}, {"000000000000000000010", "0.0.0.8"},
    };
    for (const auto& [text, want] : good) {
        Result<uint32_t> v = parseIPv4(text);
        ASSERT_TRUE(v) << text;
        EXPECT_EQ(dotted(*v), want) << text;
    }
    // Network byte order: the first number is the first byte in memory.
    uint32_t v = *parseIPv4("1.2.3.4");
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(&v)[0], 1);

    // Several rows sit one past a limit: 4294967296 is 2^32, and 16777216 is 2^24 where only three
    // bytes are left. "256.1" fails because a part before the last is limited to 255, "09" because
    // a leading zero means octal. The row of twenty nines exceeds 64 bits, so an accumulator that
    // wraps would be noticed.
    const char* bad[] = {"4294967296", "1.16777216", "256.1", "1.2.3.256", "1.2.3.4.5", "1.2.3.4..",
                         "1..2", "09", "0X1G", " 1", ".", "", "1.2.3.4 ", "0x100000000", "1.-2", "+1",
                         "99999999999999999999"};
    for (const char* text : bad) {
        Result<uint32_t> r = parseIPv4(text);
        EXPECT_FALSE(r) << text;
        // EXPECT_FALSE does not leave the loop, so error() is read only after making sure that
        // there is one.
        if (!r) {
            EXPECT_EQ(r.error(), Error::InvalidURL);
        }
    }
}

TEST(UrlHost, IPv6Parser) {
    using P = std::array<uint16_t, 8>;
    const std::pair<const char*, P> good[] = {
        {"::", P{}},
        {"1::", P{1, 0, 0, 0, 0, 0, 0, 0}},
        {"::1", P{0, 0, 0, 0, 0, 0, 0, 1}},
        {"::1:2:3:4:5:6:7", P{0, 1, 2, 3, 4, 5, 6, 7}},
        {"1:2:3:4:5:6:7::", P{1, 2, 3, 4, 5, 6, 7, 0}},
        {"1:2::7:8", P{1, 2, 0, 0, 0, 0, 7, 8}},
        {"ABCD:ef01:0:0:0:0:0:FFFF", P{0xabcd, 0xef01, 0, 0, 0, 0, 0, 0xffff}},
        {"::ffff:1.2.3.4", P{0, 0, 0, 0, 0, 0xffff, 0x0102, 0x0304}},
        {"1:2:3:4:5:6:1.2.3.4", P{1, 2, 3, 4, 5, 6, 0x0102, 0x0304}},
        {"::0.0.0.0", P{}},
    };
    for (const auto& [text, want] : good) {
        Result<P> v = parseIPv6(text);
        ASSERT_TRUE(v) << text;
        EXPECT_EQ(*v, want) << text;
    }
    // The first row has seven pieces before the dotted tail, leaving room for one where it needs
    // two. "1::2:3:4:5:6:7:8" already has eight pieces, so "::" would stand for none.
    const char* bad[] = {"1:2:3:4:5:6:7:1.2.3.4", "::1.2.3", "::1.2.3.4.5", "::01.2.3.4", "::256.1.1.1",
                         "::1.2.3.4:1", "12345::", ":1", "1:", ":::", "1:::2", "1::2::3",
                         "1:2:3:4:5:6:7:8:9", "1::2:3:4:5:6:7:8", "::\xc3\xa9", "", "::.1.2.3",
                         "1:2:3:4:5:6:7", "::1 ", "g::", "::1.2..3"};
    for (const char* text : bad) EXPECT_FALSE(parseIPv6(text)) << escaped(text);
}

std::string serialized(const HostValue& host) {
    UrlBuilder b(std::pmr::get_default_resource());
    Status s = serializeHost(b, host);
    // Not an ASSERT, because those return void and cannot be used in a function with a result.
    EXPECT_TRUE(s);
    // Copied into a string, since component() returns a view into the builder, which is destroyed
    // on return.
    return std::string(b.component(UrlComponent::hostname));
}

TEST(UrlHost, SerialiseAddresses) {
    using P = std::array<uint16_t, 8>;
    // The longest run of at least two zero pieces is shortened, and the first one wins a tie:
    // {1,0,1,0,0,1,0,0} has two runs of length two, and the earlier becomes "::". In
    // {0,0,1,0,0,0,0,0} the later run is longer and is taken instead. Single zeros are written
    // out, as in "[0:1:0:1:0:1:0:1]".
    const std::pair<P, const char*> cases[] = {
        {P{}, "[::]"},
        {P{0, 0, 0, 0, 0, 0, 0, 1}, "[::1]"},
        {P{1, 0, 0, 0, 0, 0, 0, 0}, "[1::]"},
        {P{1, 0, 1, 0, 0, 1, 0, 0}, "[1:0:1::1:0:0]"},
        {P{1, 0, 0, 1, 0, 0, 1, 0}, "[1::1:0:0:1:0]"},
        {P{0, 1, 0, 1, 0, 1, 0, 1}, "[0:1:0:1:0:1:0:1]"},
        {P{0, 0, 1, 0, 0, 0, 0, 0}, "[0:0:1::]"},
        {P{0xabcd, 0, 0, 0, 0, 0, 0, 0xff}, "[abcd::ff]"},
        {P{0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff},
         "[ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff]"},
    };
    for (const auto& [pieces, want] : cases) {
        HostValue h{.kind = kHostIPv6, .ipv6 = pieces};
        EXPECT_EQ(serialized(h), want);
    }
    EXPECT_EQ(serialized(HostValue{.kind = kHostIPv4, .ipv4 = *parseIPv4("1.2.3.4")}), "1.2.3.4");
    EXPECT_EQ(serialized(HostValue{.kind = kHostIPv4, .ipv4 = *parseIPv4("255.0.10.255")}), "255.0.10.255");
}

struct HostCase {
    std::string_view input;
    bool isNotSpecial;
    const char* serialised;  // null: InvalidURL
    uint8_t kind = kHostText;
};

TEST(UrlHost, ParseHost) {
    // Must outlive the table, which holds a view and a pointer into it. At 64 letters the label is
    // one over the DNS limit of 63, and the row expects it to be accepted: lengths are not
    // enforced.
    std::string letters64(64, 'a');
    const HostCase cases[] = {
        // Special hosts: domains.
        {"EXAMPLE.com", false, "example.com"},
        {"a%41", false, "aa"},
        {"a_b.com", false, "a_b.com"},
        {"-abc.com", false, "-abc.com"},
        {"abc-.com", false, "abc-.com"},
        {"ab--c.com", false, "ab--c.com"},
        {letters64, false, letters64.c_str()},
        {"example.com.", false, "example.com."},
        {"a..b", false, "a..b"},
        {".a", false, ".a"},
        {".", false, "."},
        {"..", false, ".."},
        {"a.b..", false, "a.b.."},
        {"a b", false, nullptr},
        {"a%2fb", false, nullptr},
        {"%zz", false, nullptr},
        {"a%00b", false, nullptr},
        {"a%7Fb", false, nullptr},
        {"%", false, nullptr},
        {"a<b", false, nullptr},
        {"a.1", false, nullptr},
        {"a.09", false, nullptr},
        {"a.0x", false, nullptr},
        {"a.0X1f", false, nullptr},
        {"a.0x1g", false, "a.0x1g"},
        {"%ff", false, nullptr},  // decodes to a byte that is not UTF-8
        // Special hosts: IPv4.
        {"1.2.3.4.", false, "1.2.3.4", kHostIPv4},
        {"0x7f.1", false, "127.0.0.1", kHostIPv4},
        {"0x.0x.0", false, "0.0.0.0", kHostIPv4},
        {"%31.2.3.4", false, "1.2.3.4", kHostIPv4},
        {"1.2.3.4.5", false, nullptr},
        // Brackets, whatever the scheme.
        {"[", false, nullptr},
        {"[::1", false, nullptr},
        {"[1.2.3.4]", false, nullptr},
        {"[::1]", false, "[::1]", kHostIPv6},
        {"[::1]", true, "[::1]", kHostIPv6},
        {"[]", true, nullptr},
        // Opaque hosts.
        {"\xc3\xa9", true, "%C3%A9"},
        {"a%zzB", true, "a%zzB"},
        {"A.B", true, "A.B"},
        {"\x01", true, "%01"},
        {"\x7f", true, "%7F"},
        {"1.2.3.4", true, "1.2.3.4", kHostText},
        {"", true, ""},
        {"a b", true, nullptr},
        {"a@b", true, nullptr},
        {"a^b", true, nullptr},
        {"a|b", true, nullptr},
        {"a<b", true, nullptr},
        {"a\"b{}", true, "a\"b{}"},
    };
    auto* mem = std::pmr::get_default_resource();
    for (const HostCase& c : cases) {
        SCOPED_TRACE("host \"" + escaped(c.input) + "\" notSpecial " + std::to_string(c.isNotSpecial));
        Result<HostValue> h = parseHost(mem, c.input, c.isNotSpecial);
        if (!c.serialised) {
            ASSERT_FALSE(h) << serialized(*h);
            EXPECT_EQ(h.error(), Error::InvalidURL);
            continue;
        }
        ASSERT_TRUE(h) << errorName(h.error());
        EXPECT_EQ(h->kind, c.kind);
        EXPECT_EQ(serialized(*h), c.serialised);
    }
}

// Until internationalised names are supported, such hosts are refused rather
// than passed on unchecked.
TEST(UrlHost, InternationalisedNames) {
    auto* mem = std::pmr::get_default_resource();
    // Labels outside ASCII are expected in their lower-case "xn--" form, and percent-encoded ones
    // are decoded first. The sharp s row expects the letter to be kept as its own label,
    // "xn--zca", and not replaced by "ss". Labels that already start with "xn--", in either case,
    // must decode properly to be accepted.
    struct {
        const char* input;
        const char* ascii;  // null: refused
    } cases[] = {
        {"B\xc3\xbc" "cher.de", "xn--bcher-kva.de"},
        {"xn--bcher-kva.de", "xn--bcher-kva.de"},
        {"XN--bcher-kva.de", "xn--bcher-kva.de"},
        {"\xc3\x9f.de", "xn--zca.de"},
        {"%C3%A9", "xn--9ca"},
        {"a.Xn--b", nullptr},          // not valid Punycode
        {"xn--a.de", nullptr},         // decodes to nothing but ASCII
        {"a\xe2\x80\x8c" "b.de", nullptr},  // a joiner without its context
        {"axn--b.com", "axn--b.com"},  // merely containing "xn--"
    };
    for (const auto& c : cases) {
        Result<HostValue> h = parseHost(mem, c.input, false);
        if (c.ascii == nullptr) {
            ASSERT_FALSE(h) << c.input;
            EXPECT_EQ(h.error(), Error::InvalidURL);
        } else {
            ASSERT_TRUE(h) << c.input;
            EXPECT_EQ(h->text, c.ascii) << c.input;
        }
    }
}

TEST(UrlPercent, DecodeAlloc) {
    // In "%%41" the first "%" is followed by "%4", which is not two hex digits, so it is copied
    // and "%41" then decodes. In "%2541" the "%25" gives "%", and the "41" after it is plain text.
    // The NUL row needs an explicit length, or the view would be empty.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", ""},
        {"abc", "abc"},
        {"%41%4a%4A", "AJJ"},
        {"%", "%"},
        {"%4", "%4"},
        {"a%", "a%"},
        {"%zz%4g", "%zz%4g"},
        {"%%41", "%A"},
        {"%2541", "%41"},  // decoded exactly once
        {"%00", std::string_view("\0", 1)},
        {"%C3%a9", "\xc3\xa9"},
        {"%ff%FE", "\xff\xfe"},
    };
    auto* mem = std::pmr::get_default_resource();
    for (const auto& [in, want] : cases) {
        Result<std::pmr::string> out = percentDecodeAlloc(mem, in);
        ASSERT_TRUE(out);
        EXPECT_EQ(std::string_view(*out), want) << escaped(in);
    }
}

// ---------------------------------------------------------------------------
// Allocation failure: every allocation is made to fail in turn; the parser
// must answer OutOfMemory and give back everything it took.

class FailingResource : public std::pmr::memory_resource {
  public:
    // failAt counts from zero: 0 makes the first allocation fail. Only that one call throws; any
    // later ones succeed.
    explicit FailingResource(int failAt) : failAt_(failAt) {}
    // Bytes handed out and not yet returned. Zero once the result is gone means nothing leaked.
    long outstanding = 0;
    int calls = 0;

  private:
    void* do_allocate(size_t bytes, size_t align) override {
        // The failing call is counted too, and it throws before outstanding changes, so nothing
        // has to be undone.
        if (calls++ == failAt_) throw std::bad_alloc();
        outstanding += static_cast<long>(bytes);
        return std::pmr::new_delete_resource()->allocate(bytes, align);
    }
    void do_deallocate(void* p, size_t bytes, size_t align) override {
        outstanding -= static_cast<long>(bytes);
        std::pmr::new_delete_resource()->deallocate(p, bytes, align);
    }
    // Two instances never compare equal, so a pmr string cannot take over a buffer from a
    // different resource by move assignment; it has to copy.
    bool do_is_equal(const memory_resource& other) const noexcept override { return this == &other; }
    int failAt_;
};

TEST(UrlAllocation, EveryFailedAllocationIsOutOfMemoryWithoutLeaks) {
    // Allocated from the default resource, so that only the parse under test is counted and made
    // to fail.
    Url base = *parseUrl(std::pmr::get_default_resource(), "http://example.org/dir/page?q");
    // Chosen to lead through different allocating paths: credentials with encoding, resolution
    // against a base, an IPv6 host, an opaque host and a request target.
    const std::pair<const char*, const Url*> inputs[] = {
        {"https://user:pa ss@EXAMPLE.com:8443/a/../b c/%2e/d?q r#f g", nullptr},
        {"../x/./y z?a#b", &base},
        {"//[1:2::3]:99/p", &base},
        {"sc://h%C3%A9st/p\x01?q", nullptr},
        {"/a/b/../../c?d#e", &fileBaseUrl()},
    };
    for (const auto& [input, b] : inputs) {
        bool succeeded = false;
        // Moves the failure one allocation further each round until the parse finishes without
        // reaching it. A parse that makes three allocations fails at 0, 1 and 2 and succeeds at 3.
        // The bound of 1000 only keeps a parse that never succeeds from looping forever.
        for (int failAt = 0; failAt < 1000 && !succeeded; ++failAt) {
            FailingResource mem(failAt);
            {
                // Lives in an inner block so that it is destroyed before the count is checked
                // below, and while the resource still exists.
                Result<Url> u = parseUrl(&mem, input, b);
                if (u) {
                    succeeded = true;
                    // The record must have reached the caller by moves alone; a copy on the way
                    // would put href into the default resource.
                    EXPECT_EQ(u->href.get_allocator().resource(), &mem) << input;
                } else {
                    EXPECT_EQ(u.error(), Error::OutOfMemory) << input << " failing at " << failAt;
                    // Checked while the failed result is still alive: the error itself must hold
                    // no memory.
                    EXPECT_EQ(mem.outstanding, 0) << input << " failing at " << failAt;
                }
            }
            EXPECT_EQ(mem.outstanding, 0) << input;
        }
        // Fails if the bound was reached, which would otherwise look like a run of correctly
        // reported errors.
        EXPECT_TRUE(succeeded) << input;
    }
}

}  // namespace
}  // namespace mk
