#include "templates/lib/url_path.h"

#include <gtest/gtest.h>

#include <string>

#include "support/encode.h"

namespace mk::vimo {
namespace {

std::string component(std::string_view text) {
    StringWriter w;
    EXPECT_TRUE(urlencode_component(w, text).ok());
    return w.out;
}

std::string path(std::string_view text) {
    StringWriter w;
    EXPECT_TRUE(urlencodePath(w, text).ok());
    return w.out;
}

TEST(UrlPath, ReservedBytesAreTheComponentSet) {
    // Every byte but the unreserved ones: the control bytes, blank, " # < >
    // ? ^ ` { } and 0x7F-0xFF, plus $ % & + , / : ; = @ [ \ ] |.
    const std::string_view reserved = " \"#<>?^`{}$%&+,/:;=@[\\]|";
    for (int b = 0; b < 256; ++b) {
        const bool expected = b < 0x20 || b >= 0x7F || reserved.find(static_cast<char>(b)) != std::string_view::npos;
        EXPECT_EQ(isUrlReserved(static_cast<uint8_t>(b)), expected) << b;
    }
}

TEST(UrlPath, Component) {
    EXPECT_EQ(component("a b/c%d"), "a%20b%2Fc%25d");
    EXPECT_EQ(component("\n"), "%0A");
    EXPECT_EQ(component("\xC3\xA9"), "%C3%A9");
    EXPECT_EQ(component("\xFF"), "%FF");
    EXPECT_EQ(component("AZaz09-._~!'()*"), "AZaz09-._~!'()*");
    EXPECT_EQ(component(""), "");
}

// Names with "#", "?", "%" or a blank reach the file they name: each
// segment is encoded, the "/" between them kept.
TEST(UrlPath, PathSegments) {
    struct Case {
        std::string_view in;
        std::string_view out;
    } cases[] = {
        {"docs/a b#1.md", "docs/a%20b%231.md"},
        {"a?b/%/c d", "a%3Fb/%25/c%20d"},
        {"feature/x", "feature/x"},
        {"r&d/x\"y<z>'", "r%26d/x%22y%3Cz%3E'"},
        {"a//b/", "a//b/"},
        {"/lead", "/lead"},
        {"line\r\nbreak", "line%0D%0Abreak"},
        {"a%41.txt", "a%2541.txt"},
        {"caf\xC3\xA9/\xE2\x86\x92", "caf%C3%A9/%E2%86%92"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(path(c.in), c.out) << c.in;
}

// Whatever the name, the address stays inside a double-quoted attribute and
// a header line.
TEST(UrlPath, OutputIsSafeInAttributesAndHeaders) {
    for (int a = 0; a < 256; ++a) {
        const std::string name = std::string("x") + static_cast<char>(a) + "/y";
        const std::string html = path(name);
        EXPECT_EQ(html.find_first_of("\"<>&\r\n\t "), std::string::npos) << a << " " << html;
        std::string header;
        appendUrlencodedSegments(header, name);
        EXPECT_EQ(header.find_first_of("\r\n"), std::string::npos) << a;
        EXPECT_EQ(header, html) << a;
    }
}

// One pass: an escape's bytes are never read again, a malformed escape and
// "+" pass as they are, and the result is escaped as one text.
TEST(UrlPath, UrldecodeDecodesOnceAndEscapes) {
    struct Case {
        std::string_view in, decoded, written;
    } cases[] = {
        {"a%20b", "a b", "a b"},
        {"%41%42", "AB", "AB"},
        {"%4a%4A", "JJ", "JJ"},
        {"100%", "100%", "100%"},
        {"%zz", "%zz", "%zz"},
        {"%4", "%4", "%4"},
        {"x%4", "x%4", "x%4"},
        {"%%41", "%A", "%A"},
        {"a+b", "a+b", "a+b"},
        {"%2541", "%41", "%41"},
        {"%3Cb%3E", "<b>", "&LT;b&GT;"},
        {"%C3%A9", "\xC3\xA9", "&eacute;"},
        {"%0Aa%0A", "\na\n", "\na\n"},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(percentDecodeOnce(c.in), c.decoded) << c.in;
        StringWriter w;
        ASSERT_TRUE(urldecode(w, c.in).ok());
        EXPECT_EQ(w.out, c.written) << c.in;
    }
}

}  // namespace
}  // namespace mk::vimo
