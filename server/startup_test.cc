/*
 * Checks the startup helpers with fixed inputs and no server running. Paths are joined, the data
 * directory is chosen from a null-terminated environment array, hex text is laid over a 32-byte
 * secret, and os-release text is parsed. The tests share no state, so each can be run alone. Cases
 * that differ in a single detail sit side by side, such as a variable that is empty and one that
 * is absent, because the helpers answer those differently.
 */
#include "server/startup.h"

#include <cctype>
#include <cstring>

#include <gtest/gtest.h>

#include "support/strings.h"
#include "testlib/testlib.h"

namespace mk {
namespace {

// Exactly one slash ends up between the parts, whichever side brought it, and an empty part adds
// none: "x" and "" give "x", not "x/".
TEST(Startup, JoinPath) {
    struct {
        const char* a;
        const char* b;
        const char* joined;
    } cases[] = {
        {"/data", "morvane.kevra", "/data/morvane.kevra"},
        {"/data/", "morvane.kevra", "/data/morvane.kevra"},
        {"", "morvane.kevra", "morvane.kevra"},
        {"/srv/d", "/repositories_mirrors", "/srv/d/repositories_mirrors"},
        {"/srv/d/", "/repositories_mirrors", "/srv/d/repositories_mirrors"},
        {"/", "/.local/share", "/.local/share"},
        {"/root", "/.local/share", "/root/.local/share"},
        {"x", "", "x"},
    };
    for (const auto& c : cases) EXPECT_EQ(joinPath(c.a, c.b), c.joined) << c.a << " + " << c.b;
}

TEST(Startup, DataBaseDir) {
    // HOME stands first here and second in the next array, so the result must come from the
    // variable's name and not from its position.
    const char* xdg[] = {"HOME=/root", "XDG_DATA_HOME=/data", nullptr};
    const char* xdgEmpty[] = {"XDG_DATA_HOME=", "HOME=/root", nullptr};
    const char* home[] = {"HOME=/root", nullptr};
    const char* rootHome[] = {"HOME=/", nullptr};
    const char* none[] = {"PATH=/bin", nullptr};
    EXPECT_EQ(dataBaseDir(xdg), "/data");
    EXPECT_EQ(dataBaseDir(xdgEmpty), "");  // set but empty: a relative data directory
    EXPECT_EQ(dataBaseDir(home), "/root/.local/share");
    EXPECT_EQ(dataBaseDir(rootHome), "/.local/share");
    EXPECT_FALSE(dataBaseDir(none).has_value());
}

TEST(Startup, SessionSecret) {
    uint8_t secret[32];
    std::fill(std::begin(secret), std::end(secret), 0xAA);
    ASSERT_TRUE(applySessionSecret("01fF", secret).ok());
    EXPECT_EQ(secret[0], 0x01);
    EXPECT_EQ(secret[1], 0xFF);
    EXPECT_EQ(secret[2], 0xAA);  // the rest keeps its random bytes

    uint8_t upper[32], lower[32];
    std::string hex64;
    // Each round adds two digits, "a0", "a1" and so on, so 32 rounds give the 64 digits that fill
    // the secret completely.
    for (int i = 0; i < 32; ++i) hex64 += "a" + std::to_string(i % 10);
    std::string hex64Upper = hex64;
    for (char& c : hex64Upper) c = static_cast<char>(std::toupper(c));
    ASSERT_TRUE(applySessionSecret(hex64, lower).ok());
    ASSERT_TRUE(applySessionSecret(hex64Upper, upper).ok());
    EXPECT_EQ(0, std::memcmp(lower, upper, 32));
    // Beyond 64 digits nothing is examined, whatever it is.
    ASSERT_TRUE(applySessionSecret(hex64 + "zz", upper).ok());
    EXPECT_EQ(0, std::memcmp(lower, upper, 32));

    // The kind of bad character picks the error: letters past f give Overflow, while "-" and a tab
    // give InvalidCharacter. "abc" holds only digits and fails for its odd length.
    struct {
        const char* text;
        const char* error;
    } bad[] = {{"abc", "InvalidCharacter"}, {"zz", "Overflow"}, {"a-", "InvalidCharacter"}, {"0g", "Overflow"},
               // An odd length with a character that is no digit: the character decides.
               {"\t", "InvalidCharacter"}, {"g", "Overflow"}, {"abz", "Overflow"}};
    for (const auto& b : bad) {
        auto r = applySessionSecret(b.text, secret);
        ASSERT_FALSE(r.ok()) << b.text;
        EXPECT_EQ(errorName(r.error()), b.error) << b.text;
    }
}

TEST(Startup, OsRelease) {
    // The second NAME line must not replace the first.
    auto a = parseOsRelease("NAME=\"Alpine Linux\"\nID=alpine\nVERSION_ID=3.20.1\nNAME=Other\n");
    EXPECT_EQ(a.name, "Alpine Linux");
    EXPECT_EQ(a.version, "3.20.1");
    auto b = parseOsRelease("NAME=Alpine Linux\n");
    EXPECT_EQ(b.name, "Alpine Linux");
    EXPECT_FALSE(b.version.has_value());
    auto c = parseOsRelease("");
    EXPECT_FALSE(c.name.has_value());
    EXPECT_FALSE(c.version.has_value());
    // Doubled quotes are stripped at both ends, and the last line needs no newline.
    auto d = parseOsRelease("VERSION_ID=\"\"12\"\"");
    EXPECT_EQ(d.version, "12");
}

}  // namespace
}  // namespace mk
