// The pieces of the site pages that need no server: the name rule of new
// repositories, the time-zone field, the Basic credentials and the token
// hashes.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "accounts/git_access.h"
#include "accounts/new_repo.h"
#include "accounts/timezone.h"
#include "accounts/tokens.h"
#include "support/datetime.h"
#include "support/encode.h"

namespace mk {
namespace {

// Each case pins one part of the rule. Some refusals look only at the first path segment:
// "robots.txt/x" is refused but "x/robots.txt" passes, and "-" is refused where "x/-" passes.
// ".well-known" is refused even as a mere prefix, hence ".well-knownx". "." and ".." are refused
// in any position.
TEST(NewRepoName, AllowedAndRefused) {
    const std::pair<const char*, bool> cases[] = {
        {"proj", true},          {"a/b", true},           {"a.b-c_d", true},     {"A9", true},
        {"-x", true},            {"x/-", true},           {"x/robots.txt", true}, {".hidden", true},
        {"-", false},            {"robots.txt", false},   {"robots.txt/x", false}, {"-/x", false},
        {".well-known", false},  {".well-knownx", false}, {"..", false},          {".", false},
        {"a/../b", false},       {"a/./b", false},        {"../x", false},       {"x/..", false},
        {"with space", false},   {"til~de", false},       {"caf\xc3\xa9", false}, {"a%2fb", false},
        {"a\\b", false},         {"new\nline", false},
        // The files served at the root, as robots.txt: never below them either.
        {"theme.css", false},    {"theme.css/x", false},  {"x/theme.css", true},  {"theme.css.git", true},
        {"theme", true},
    };
    for (const auto& [name, ok] : cases) EXPECT_EQ(repoNameAllowed(name), ok) << name;
}

TEST(TimeZoneField, Table) {
    // Offsets are counted in quarter hours, with the remainder dropped: "+05:30" is 330 minutes,
    // 330 / 15 = 22, and "+05:44" is still 22. The limits hold for each field and not for the sum:
    // "+12:60" gives 780 / 15 = 52, while "+13:00", the same 780 minutes, is refused.
    const std::pair<const char*, std::optional<int8_t>> cases[] = {
        {"+05:30", 22},          {"-03:45", -15},         {"+05:44", 22},         {"+12:60", 52},
        {"-12:60", -52},         {"-00:00", 0},           {"+00:14", 0},          {"+00:15", 1},
        {"+13:00", std::nullopt}, {"12:00", std::nullopt}, {"+5:30", std::nullopt}, {"+05-30", std::nullopt},
        {" 05:30", std::nullopt}, {"+05:61", std::nullopt}, {"+0a:00", std::nullopt}, {"", std::nullopt},
        {"+05:30 ", std::nullopt}, {"*05:30", std::nullopt},
    };
    for (const auto& [value, want] : cases) EXPECT_EQ(parseTzOffset(value), want) << value;
    EXPECT_EQ(parseTzOffset(std::nullopt), std::nullopt);
}

// The offset belongs to the thread that applied it, so one request's zone can't leak into work on
// another thread.
TEST(TimeZoneField, AppliesToThisThreadOnly) {
    applyTzOffset("+05:30");
    EXPECT_EQ(nowInZone().zone, 330);
    // Starts at a value no zone has here, so the 0 expected below can only have been written by
    // the new thread.
    int32_t seen = -1;
    std::thread([&] { seen = nowInZone().zone; }).join();
    EXPECT_EQ(seen, 0);
    // Later tests may run on this same thread and would otherwise inherit the +05:30 offset.
    zoneOffset = 0;
}

std::string basic(std::string_view cred) { return "Basic " + base64Encode(cred); }

TEST(BasicCredentials, Table) {
    struct Case {
        std::optional<std::string> header;
        std::optional<std::pair<std::string, std::string>> want;
    };
    // The unpadded case uses "alice:abcd" because its 10 bytes need "==" at the end; the 9 bytes
    // of "alice:abc" encode to the same text with or without padding. "Basic" alone is shorter
    // than the six characters of the scheme and its space.
    const Case cases[] = {
        {basic("alice:abc"), std::pair<std::string, std::string>{"alice", "abc"}},
        {basic("alice:"), std::pair<std::string, std::string>{"alice", ""}},
        {basic("alice:abc:rest"), std::pair<std::string, std::string>{"alice", "abc"}},
        {basic(":abc"), std::pair<std::string, std::string>{"", "abc"}},
        {basic("alice"), std::nullopt},
        {"basic " + base64Encode("alice:abc"), std::nullopt},
        {"Basic  " + base64Encode("alice:abc"), std::nullopt},
        {"Basic " + base64Encode("alice:abcd", Base64Padding::Unpadded), std::nullopt},
        {"Basic !!!!", std::nullopt},
        {"Basic", std::nullopt},
        {"Bearer x", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        // The parsed user and token are views into this arena, so it has to outlive the checks
        // below.
        std::pmr::monotonic_buffer_resource mem;
        auto got = parseBasicCredentials(mem, c.header);
        // Stops the test on a mismatch, since the checks below dereference the wanted value
        // whenever one was parsed.
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.header.value_or("(none)");
        if (got) {
            EXPECT_EQ(got->user, c.want->first);
            EXPECT_EQ(got->token, c.want->second);
        }
    }
}

TEST(Tokens, HashShapeAndVerification) {
    auto token = newTokenText();
    ASSERT_TRUE(token.ok());
    const std::string text(token->data(), token->size());
    EXPECT_TRUE(std::regex_match(text, std::regex("[0-9a-f]{40}")));
    auto other = newTokenText();
    ASSERT_TRUE(other.ok());
    EXPECT_NE(text, std::string(other->data(), other->size()));

    auto hash = hashToken(text);
    ASSERT_TRUE(hash.ok());
    EXPECT_EQ(hash->size(), kTokenHashLength);
    // The two runs of 43 characters are the salt and the hash, each 32 bytes in unpadded Base64
    // (256 bits at 6 per character, rounded up).
    EXPECT_TRUE(std::regex_match(*hash, std::regex(R"(\$argon2id\$v=19\$m=19456,t=2,p=1\$[A-Za-z0-9+/]{43}\$[A-Za-z0-9+/]{43})")))
        << *hash;
    EXPECT_EQ(hash->find(text), std::string::npos);
    // A fresh salt every time.
    EXPECT_NE(*hash, *hashToken(text));

    // A wrong token is an ordinary false, not an error; a shortened, an empty and a lengthened one
    // are tried.
    EXPECT_TRUE(*verifyToken(text, *hash));
    EXPECT_FALSE(*verifyToken(text.substr(0, 39), *hash));
    EXPECT_FALSE(*verifyToken("", *hash));
    EXPECT_FALSE(*verifyToken(text + "0", *hash));
}

// Stored strings the server never writes do not verify, and never make it
// allocate what they ask for.
TEST(Tokens, MalformedStoredStringsNeverVerify) {
    const std::string token = "0123456789abcdef0123456789abcdef01234567";
    const std::string good = *hashToken(token);
    const std::string params = "$argon2id$v=19$m=19456,t=2,p=1$";
    // The real salt and hash of this very token, so a variant built on the whole tail can fail
    // only for what was altered around it.
    const std::string tail = good.substr(params.size());
    const std::vector<std::string> bad = {
        "",
        token,
        "$argon2x$v=19$m=19456,t=2,p=1$" + tail,
        "$argon2id$v=16$m=19456,t=2,p=1$" + tail,
        "$argon2id$m=19456,t=2,p=1$" + tail,
        "$argon2id$v=19$m=4194304,t=2,p=1$" + tail,  // 4 GiB asked for
        "$argon2id$v=19$m=19456,t=1000,p=1$" + tail,
        "$argon2id$v=19$m=1,t=2,p=1$" + tail,
        "$argon2id$v=19$t=2,m=19456,p=1$" + tail,
        "$argon2id$v=19$m=19456,t=2$" + tail,
        "$argon2id$v=19$m=19456,t=2,p=1,x=3$" + tail,
        "$argon2id$v=19$m=019456,t=2,p=1$" + tail,
        params + tail + "$extra",
        params + tail.substr(0, 43),
        params + tail.substr(0, 44) + std::string(100, 'A'),  // a hash beyond 64 bytes
        params + "!" + tail.substr(1),
    };
    for (const std::string& s : bad) {
        auto r = verifyToken(token, s);
        // Malformed text must come back as a plain false: an error here would be passed up by
        // gitAccessPrivate instead of moving on to the next candidate row.
        ASSERT_TRUE(r.ok()) << s;
        EXPECT_FALSE(*r) << s;
    }
    // The control: the unaltered string verifies, so the refusals above come from the alterations.
    EXPECT_TRUE(*verifyToken(token, good));
}

}  // namespace
}  // namespace mk
