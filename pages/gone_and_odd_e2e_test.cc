// Requests that go or come in an odd shape, seen from outside: an archive
// whose client has gone stops rather than running to its end, a form sent
// in chunks or cut short is the client's doing and never a server error,
// and every failure the server answers 500 leaves one line in its log.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <regex>

#include "pages/test/owned_server.h"
#include "site/session.h"
#include "support/encode.h"
#include "support/parse.h"

namespace mk {
namespace {

using test::HttpReply;

constexpr char kSecretHex[] = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// The bytes a process has written so far, to files and sockets alike.
uint64_t bytesWrittenBy(pid_t pid) {
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    std::string key;
    uint64_t value = 0;
    while (io >> key >> value)
        if (key == "wchar:") return value;
    ADD_FAILURE() << "no wchar for " << pid;
    return 0;
}

// An archive of 24 MiB that does not compress: a client that asks for it
// and goes at once (its socket closed, as a stop button or a timed-out
// client does) is sent nothing, and the server stops making it after a few
// of its first writes rather than writing all of it to the answer's file.
// A client that only shuts its side after asking still reads the whole
// archive, perhaps after the interim answer it was asked with. The only
// worker is free again, and a client that stays gets the whole archive.
TEST(GoneClients, AnArchiveStopsWhenItsClientHasGone) {
    test::TempDir temp;
    test::FixtureRepo work = test::FixtureRepo::init(temp.sub("work"));
    std::mt19937 rng(7);
    test::FixtureRepo::Files files;
    for (int i = 0; i < 24; ++i) {
        std::string noise(1 << 20, '\0');
        for (char& c : noise) c = static_cast<char>(rng());
        files.emplace_back("noise-" + std::to_string(i) + ".bin", std::move(noise));
    }
    work.writeAll(files);
    const std::string head = work.commit("noise");
    test::OwnedServer server(temp, {{"big", work.path() + "/.git"}}, {.args = {"--nproc", "1"}});
    ASSERT_TRUE(server.server().running()) << server.server().log();
    const std::string target = "/big/commit/" + head + ".tar.gz";
    const std::string request = "GET " + target + " HTTP/1.1\r\nhost: x\r\n\r\n";

    const uint64_t before = bytesWrittenBy(server.server().pid());
    const int fd = test::connectLoopback(server.port());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    ::close(fd);
    // The only worker answers this once the archive has stopped, so what
    // was written by then is all the archive wrote.
    const HttpReply robots = test::httpGet(server.port(), "/robots.txt");
    EXPECT_EQ(robots.status, 200);
    const uint64_t written = bytesWrittenBy(server.server().pid()) - before;
    EXPECT_LT(written, uint64_t(4) << 20) << written;

    std::string shut = test::rawExchangeHalfClosed(server.port(), request, test::kWholeAnswerBound);
    constexpr std::string_view kAsk = "HTTP/1.1 100 Continue\r\n\r\n";
    if (std::string_view(shut).starts_with(kAsk)) shut.erase(0, kAsk.size());
    const HttpReply shutReply = test::parseHttpReply(shut);
    EXPECT_EQ(shutReply.status, 200) << shut.substr(0, shut.find("\r\n"));
    EXPECT_GT(shutReply.body.size(), uint64_t(24) << 20);

    HttpReply whole = test::httpGet(server.port(), target);
    EXPECT_EQ(whole.status, 200);
    EXPECT_GT(whole.body.size(), uint64_t(24) << 20);
    EXPECT_EQ(shutReply.body.size(), whole.body.size());
}

// The set-up of a server whose administrator is signed in: `cookie` gets
// the value of the session's cookie.
test::OwnedServerOptions signedIn(std::string& cookie, std::vector<std::string> args = {}) {
    args.insert(args.end(), {"--session-secret", kSecretHex});
    return {.withDatabase =
                [&cookie] {
                    uint8_t key[32];
                    for (size_t i = 0; i < sizeof key; ++i)
                        key[i] = *parseHexByte(std::string_view(kSecretHex + 2 * i, 2));
                    auto s = createSession(1, "x");
                    ASSERT_TRUE(s);
                    cookie = std::to_string(s->id) + "." + hexLower(*sessionHmacWithKey(key, *s));
                },
            .args = std::move(args)};
}

// A form body sent with "transfer-encoding: chunked" (legal HTTP/1.1, but
// never what a browser sends) is refused with 411, whether the client asks
// to be told before it sends or not; the form does nothing.
TEST(OddRequests, AChunkedFormIsAskedForItsLength) {
    test::TempDir temp;
    std::string cookie;
    test::OwnedServer server(temp, {}, signedIn(cookie));
    ASSERT_TRUE(server.server().running()) << server.server().log();
    const std::string form = "t=token_new&label=chunked";
    char size[16];
    std::snprintf(size, sizeof size, "%zx", form.size());
    for (const std::string expect : {"", "expect: 100-continue\r\n"}) {
        SCOPED_TRACE(expect);
        const std::string raw = test::rawExchangeHalfClosed(
            server.port(), "POST /-/settings HTTP/1.1\r\nhost: x\r\ncookie: SessionID=" + cookie +
                               "\r\ncontent-type: application/x-www-form-urlencoded\r\ntransfer-encoding: chunked\r\n" +
                               expect + "\r\n" + size + "\r\n" + form + "\r\n0\r\n\r\n");
        HttpReply r = test::parseHttpReply(raw);
        EXPECT_EQ(r.status, 411) << raw;
        EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8") << raw;
        EXPECT_EQ(r.header("set-cookie"), std::nullopt) << raw;
    }
    // No token was made: the settings page offers the form with none listed.
    HttpReply page = test::httpGet(server.port(), "/-/settings", "cookie: SessionID=" + cookie + "\r\n");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body.find("chunked"), std::string::npos);
    EXPECT_EQ(server.server().log().find("caught error"), std::string::npos) << server.server().log();
}

// A form whose body ends before the length it announced is the client's
// doing: one that shuts its side after 23 of 100 bytes (bytes that would
// make a whole form on their own) is answered 400, and one that resets the
// connection midway, once the server has begun to read its body, is simply
// gone. Neither makes a token, nor puts an error in the log. The same 23
// bytes, announced as 23, do make one.
TEST(OddRequests, AFormCutShortIsTheClientsDoing) {
    test::TempDir temp;
    std::string cookie;
    // One worker: a request is answered only once the one before is done.
    test::OwnedServer server(temp, {}, signedIn(cookie, {"--nproc", "1"}));
    ASSERT_TRUE(server.server().running()) << server.server().log();
    const std::string form = "t=token_new&label=cut23";
    ASSERT_EQ(form.size(), 23u);
    auto post = [&](size_t length) {
        return "POST /-/settings HTTP/1.1\r\nhost: x\r\ncookie: SessionID=" + cookie +
               "\r\ncontent-type: application/x-www-form-urlencoded\r\ncontent-length: " + std::to_string(length) +
               "\r\n";
    };
    auto tokenListed = [&] {
        HttpReply page = test::httpGet(server.port(), "/-/settings", "cookie: SessionID=" + cookie + "\r\n");
        EXPECT_EQ(page.status, 200);
        return page.body.find("cut23") != std::string::npos;
    };

    const std::string raw = test::rawExchangeHalfClosed(server.port(), post(100) + "\r\n" + form);
    HttpReply cut = test::parseHttpReply(raw);
    EXPECT_EQ(cut.status, 400) << raw;
    EXPECT_EQ(cut.body, "400 Bad Request\n\n") << raw;

    {
        // The interim answer is the sign that the server reads the body.
        FileDesc fd(test::connectLoopback(server.port()));
        ASSERT_TRUE(fd.valid());
        const std::string head = post(100) + "expect: 100-continue\r\n\r\n";
        ASSERT_EQ(::send(fd.get(), head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
        ASSERT_EQ(test::readUntil(fd.get(), "\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
        ASSERT_EQ(::send(fd.get(), form.data(), form.size(), MSG_NOSIGNAL), static_cast<ssize_t>(form.size()));
        const linger reset{1, 0};
        ASSERT_EQ(::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
    }

    EXPECT_FALSE(tokenListed());
    const std::string log = server.server().log();
    EXPECT_EQ(log.find("error"), std::string::npos) << log;

    HttpReply whole = test::parseHttpReply(test::rawExchangeHalfClosed(server.port(), post(23) + "\r\n" + form));
    EXPECT_EQ(whole.status, 303) << whole.head << whole.body;
    EXPECT_TRUE(tokenListed());
}

// A page whose repository lacks an object it needs is a 500 of plain text;
// the operator reads of it in the log without a trace collector: one line
// with the error's name, the trace id the page shows, and the line that
// made it.
TEST(OddRequests, AFailedPageLeavesOneLineInTheLog) {
    test::TempDir temp;
    test::FixtureRepo work = test::FixtureRepo::init(temp.sub("work"));
    work.write("README.md", "# lost\n");
    work.commit("a file whose blob goes");
    test::OwnedServer server(temp, {{"broken", work.path() + "/.git"}});
    ASSERT_TRUE(server.server().running()) << server.server().log();
    const std::string blob = test::trimmed(server.git("broken", {"rev-parse", "HEAD:README.md"}));
    ASSERT_TRUE(std::filesystem::remove(server.gitDir("broken") + "/objects/" + blob.substr(0, 2) + "/" +
                                        blob.substr(2)));

    HttpReply r = test::httpGet(server.port(), "/broken/tree/-/README.md");
    ASSERT_EQ(r.status, 500) << r.head << r.body;
    // Typed as every other failure's body is.
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8") << r.head;
    std::smatch id;
    ASSERT_TRUE(std::regex_search(r.body, id, std::regex("trace id: ([0-9a-f]{32})"))) << r.body;
    std::smatch caught;
    ASSERT_TRUE(std::regex_search(r.body, caught, std::regex("caught error\\.([A-Za-z]+):"))) << r.body;
    // The log is written before the connection closes.
    const std::string log = server.server().log();
    const std::regex line("error: caught error\\." + caught[1].str() + " at [^\n]*, trace id " + id[1].str() +
                          " \\(made at [^)\n]+:[0-9]+\\)\n");
    EXPECT_EQ(std::distance(std::sregex_iterator(log.begin(), log.end(), line), std::sregex_iterator()), 1) << log;
}

}  // namespace
}  // namespace mk
