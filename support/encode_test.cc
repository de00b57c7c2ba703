#include "support/encode.h"

#include <gtest/gtest.h>

#include <cstring>

#include "testlib/failing_writer.h"

namespace mk {
namespace {

std::string urlencoded(std::string_view text) {
    StringWriter w;
    EXPECT_TRUE(urlencode_component(w, text).ok());
    std::string appended = "x";
    appendUrlencodedComponent(appended, text);
    EXPECT_EQ(appended, "x" + w.out);
    return w.out;
}

// Both byte sets over every byte, against the sets written out by hand.
TEST(UrlEncode, ByteSetsOverEveryByte) {
    const std::string_view unsafeAscii = " \"#<>?^`{}";
    const std::string_view reservedAscii = "$%&+,/:;=@[\\]|";
    const std::string_view passes =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~!'()*";
    for (int b = 0; b < 256; ++b) {
        const char c = static_cast<char>(b);
        const bool unsafe = b < 0x20 || b >= 0x7F || unsafeAscii.find(c) != std::string_view::npos;
        const bool reserved = unsafe || reservedAscii.find(c) != std::string_view::npos;
        EXPECT_EQ(isUrlUnsafe(static_cast<uint8_t>(b)), unsafe) << b;
        EXPECT_EQ(isUrlReserved(static_cast<uint8_t>(b)), reserved) << b;
        EXPECT_EQ(!reserved, passes.find(c) != std::string_view::npos) << b;

        static const char hex[] = "0123456789ABCDEF";
        const std::string want = reserved ? std::string{'%', hex[b >> 4], hex[b & 15]} : std::string(1, c);
        EXPECT_EQ(urlencoded(std::string(1, c)), want) << b;
    }
}

TEST(UrlEncode, Texts) {
    struct Case {
        std::string input, want;
    } cases[] = {
        {"", ""},
        {"a b/c%d", "a%20b%2Fc%25d"},
        {"\n", "%0A"},
        {"\xC3\xA9", "%C3%A9"},
        {"\xFF", "%FF"},
        {"-._~!'()*", "-._~!'()*"},
        {"%2F", "%252F"},  // not idempotent: nothing is decoded first
        {"a&b<c\"d", "a%26b%3Cc%22d"},
        {"|^", "%7C%5E"},
        {std::string("a\0b", 3), "a%00b"},
        {"README.md", "README.md"},
    };
    for (const auto& c : cases) EXPECT_EQ(urlencoded(c.input), c.want) << c.input;
}

TEST(UrlEncode, PassesTheWritersError) {
    // Budgets that end at each piece written and inside one.
    for (size_t budget = 0; budget < 12; ++budget) {
        test::FailingWriter w(budget, Error::E_EPIPE);
        Status s = urlencode_component(w, "ab/cd/ef");
        ASSERT_FALSE(s.ok()) << budget;
        EXPECT_EQ(s.error(), Error::E_EPIPE);
    }
    test::FailingWriter enough(12, Error::E_EPIPE);  // "ab%2Fcd%2Fef"
    EXPECT_TRUE(urlencode_component(enough, "ab/cd/ef").ok());
    EXPECT_EQ(enough.out, "ab%2Fcd%2Fef");
}

// Paths keep their "/" and every segment is encoded on its own: a "/"
// can only ever come from the path's own shape.
TEST(UrlEncode, Segments) {
    struct Case {
        std::string input, want;
    } cases[] = {
        {"", ""},
        {"/", "/"},
        {"a//b/", "a//b/"},
        {"/lead", "/lead"},
        {"docs/a b#1.md", "docs/a%20b%231.md"},
        {"a?b/%/c d", "a%3Fb/%25/c%20d"},
        {"caf\xC3\xA9/x\r\ny", "caf%C3%A9/x%0D%0Ay"},
    };
    for (const auto& c : cases) {
        StringWriter w;
        EXPECT_TRUE(urlencodeSegments(w, c.input).ok());
        EXPECT_EQ(w.out, c.want) << c.input;
        std::string appended = "x";
        appendUrlencodedSegments(appended, c.input);
        EXPECT_EQ(appended, "x" + c.want) << c.input;
    }
    // "ab/c%20d" is eight bytes: any smaller budget ends it with the writer's error.
    for (size_t budget = 0; budget < 8; ++budget) {
        test::FailingWriter w(budget, Error::E_EPIPE);
        Status s = urlencodeSegments(w, "ab/c d");
        ASSERT_FALSE(s.ok()) << budget;
        EXPECT_EQ(s.error(), Error::E_EPIPE);
    }
    test::FailingWriter enough(8);
    EXPECT_TRUE(urlencodeSegments(enough, "ab/c d").ok());
    EXPECT_EQ(enough.out, "ab/c%20d");
}

TEST(Hex, Digits) {
    const uint8_t bytes[] = {0x00, 0x01, 0x7f, 0x80, 0xab, 0xff};
    EXPECT_EQ(hexLower(bytes), "00017f80abff");
    EXPECT_EQ(hexUpper(bytes), "00017F80ABFF");
    EXPECT_EQ(hexLower({}), "");
    char out[12];
    hexLowerInto(bytes, out);
    EXPECT_EQ(std::string_view(out, 12), "00017f80abff");

    for (int b = 0; b < 256; ++b) {
        const char c = static_cast<char>(b);
        const bool want = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        EXPECT_EQ(isHexDigit(c), want) << b;
    }
}

// RFC 4648 section 10, with and without padding.
TEST(Base64, Rfc4648Vectors) {
    struct Case {
        std::string_view bytes, padded, unpadded;
    } cases[] = {
        {"", "", ""},
        {"f", "Zg==", "Zg"},
        {"fo", "Zm8=", "Zm8"},
        {"foo", "Zm9v", "Zm9v"},
        {"foob", "Zm9vYg==", "Zm9vYg"},
        {"fooba", "Zm9vYmE=", "Zm9vYmE"},
        {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
        // The alphabet's last two characters and a user:token pair.
        {"\xfb\xff\xbf", "+/+/", "+/+/"},
        {"alice:0123456789abcdef", "YWxpY2U6MDEyMzQ1Njc4OWFiY2RlZg==", "YWxpY2U6MDEyMzQ1Njc4OWFiY2RlZg"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base64Encode(c.bytes, Base64Padding::Padded), c.padded);
        EXPECT_EQ(base64Encode(c.bytes, Base64Padding::Unpadded), c.unpadded);
        auto p = base64Decode(c.padded, Base64Padding::Padded);
        ASSERT_TRUE(p.ok()) << c.padded;
        EXPECT_EQ(*p, c.bytes);
        auto u = base64Decode(c.unpadded, Base64Padding::Unpadded);
        ASSERT_TRUE(u.ok()) << c.unpadded;
        EXPECT_EQ(*u, c.bytes);
    }
    // 32 bytes without padding are 43 characters (salts and hashes).
    EXPECT_EQ(base64Encode(std::string(32, 'x'), Base64Padding::Unpadded).size(), 43u);
}

TEST(Base64, RejectsMalformedText) {
    struct Case {
        std::string_view text;
        Base64Padding padding;
        Error want;
    } cases[] = {
        {"Zg=", Base64Padding::Padded, Error::InvalidPadding},     // length not a multiple of 4
        {"Zg", Base64Padding::Padded, Error::InvalidPadding},
        {"Z", Base64Padding::Unpadded, Error::InvalidPadding},     // one character left over
        {"Zm9vY", Base64Padding::Unpadded, Error::InvalidPadding},
        {"Z===", Base64Padding::Padded, Error::InvalidPadding},    // too much padding
        {"====", Base64Padding::Padded, Error::InvalidPadding},
        {"Z=g=", Base64Padding::Padded, Error::InvalidPadding},    // "=" among the data
        {"Zg==Zg==", Base64Padding::Padded, Error::InvalidPadding},
        {"Zm=v", Base64Padding::Padded, Error::InvalidPadding},
        {"Zh==", Base64Padding::Padded, Error::InvalidPadding},    // left-over bits not zero
        {"Zm9=", Base64Padding::Padded, Error::InvalidPadding},
        {"Zh", Base64Padding::Unpadded, Error::InvalidPadding},
        {"Zg==", Base64Padding::Unpadded, Error::InvalidCharacter},  // no "=" when unpadded
        {"Zm9vY\n", Base64Padding::Unpadded, Error::InvalidCharacter},
        {"Zm 9", Base64Padding::Padded, Error::InvalidCharacter},
        {"Zm-_", Base64Padding::Padded, Error::InvalidCharacter},  // the URL alphabet is not this one
        {"Zm9\x80", Base64Padding::Padded, Error::InvalidCharacter},
    };
    for (const auto& c : cases) {
        auto r = base64Decode(c.text, c.padding);
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(errorName(r.error()), errorName(c.want)) << c.text;
    }
}

// Every one- and two-byte input round-trips in both forms, and the lengths
// agree with the functions that predict them.
TEST(Base64, AllOneAndTwoByteInputsRoundTrip) {
    for (int len = 1; len <= 2; ++len) {
        for (int v = 0; v < (len == 1 ? 256 : 65536); ++v) {
            std::string bytes;
            if (len == 2) bytes += static_cast<char>(v >> 8);
            bytes += static_cast<char>(v & 0xFF);
            for (Base64Padding p : {Base64Padding::Padded, Base64Padding::Unpadded}) {
                const std::string text = base64Encode(bytes, p);
                ASSERT_EQ(text.size(), base64EncodedLength(bytes.size(), p));
                auto n = base64DecodedLength(text, p);
                ASSERT_TRUE(n.ok());
                ASSERT_EQ(*n, bytes.size());
                auto back = base64Decode(text, p);
                ASSERT_TRUE(back.ok()) << text;
                ASSERT_EQ(*back, bytes) << text;
            }
        }
    }
}

// Decoding into a caller's buffer writes no more than the predicted length,
// also when it fails part of the way.
TEST(Base64, DecodeIntoStaysInItsBuffer) {
    for (std::string_view text : {"Zm9vYmFy", "Zm9vYg==", "Zm=vYmFy", "Zm9vYm*y", "Zm9vYmE="}) {
        auto n = base64DecodedLength(text, Base64Padding::Padded);
        ASSERT_TRUE(n.ok());
        std::string buf(*n + 4, '#');
        auto r = base64DecodeInto(text, Base64Padding::Padded, std::span<char>(buf.data(), *n));
        EXPECT_EQ(buf.substr(*n), "####") << text;
        if (r.ok()) {
            EXPECT_EQ(*r, *n);
        }
    }
}

}  // namespace
}  // namespace mk
