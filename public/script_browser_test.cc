// The client script in a real browser: headless Chromium, driven by
// public/test/script_browser.mjs, loads small test pages and the built-in
// files from a tiny server that this test runs on 127.0.0.1 with the same
// answers the router gives.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "public/assets.h"
#include "public/static_routes.h"
#include "testlib/testlib.h"

namespace mk {
namespace {

// Covers the statuses answer() can produce: 200, and refusals with 404 or 405. The text goes into
// the status line and into the body of a refusal, which for 404 reads "404 Not Found" and two line
// feeds.
std::string reason(int status) {
    switch (status) {
        case 200: return "OK";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        default: return "Error";
    }
}

// `extra` is put between the other headers as it is, so each header line in it must bring its own
// "\r\n". An empty `type` leaves "content-type" out, which is how refusals are written.
std::string response(int status, std::string_view type, std::string_view body, std::string_view extra = {}) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
    if (!type.empty()) out += "content-type: " + std::string(type) + "\r\n";
    out += extra;
    out += "content-length: " + std::to_string(body.size()) + "\r\nconnection: close\r\n\r\n";
    out += body;
    return out;
}

// Lets through only lower-case letters, digits and "-", so neither "/" nor "." can get into the
// file path that answer() builds from the name.
bool safeName(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    }
    return true;
}

// Tries the test pages first, then the two functions of static_routes.h. Whatever is left gets the
// landing page with status 200, so a scenario can read from the page which method and path the
// browser requested.
std::string answer(std::string_view method, std::string_view target) {
    size_t q = target.find('?');
    std::string_view path = target.substr(0, q);
    std::string_view query = q == std::string_view::npos ? std::string_view{} : target.substr(q);
    // The 8 is "/t/" plus ".html": "/t/confirm.html" has 15 bytes, and the 7 from position 3 are
    // "confirm". "/t/.html" leaves an empty name, which safeName() turns down.
    if (path.starts_with("/t/") && path.ends_with(".html") && safeName(path.substr(3, path.size() - 8))) {
        std::string file = std::string(MK_SOURCE_DIR) + "/public/test/" + std::string(path.substr(3));
        return response(200, "text/html; charset=utf-8", test::readFile(file));
    }
    auto built = answerBuiltinPath(path, query, method == "GET");
    StaticAnswer a;
    if (built) {
        a = *built;
    } else if (path.starts_with("/-/npm/")) {
        a = answerNpm(path, query);
    } else {
        // Where the scenarios navigate to: a page that names the request.
        std::string body = "<!DOCTYPE html><title>landing</title><body id=\"landing\">" + std::string(method) +
                           " " + std::string(path) + "</body>";
        return response(200, "text/html; charset=utf-8", body);
    }
    if (a.refused) return response(a.status, {}, std::to_string(a.status) + " " + reason(a.status) + "\n\n");
    std::string extra;
    if (!a.xRoute.empty()) extra += "x-route: " + std::string(a.xRoute) + "\r\n";
    if (a.immutable) extra += "cache-control: " + std::string(kImmutableCacheControl) + "\r\n";
    return response(a.status, a.contentType, a.body, extra);
}

// One request per connection, as the server itself does.
class TinyServer {
  public:
    // Port 0 lets the kernel pick a free port, and getsockname() reads back which one. The socket
    // already listens when the thread starts, so a client may connect as soon as the constructor
    // returns.
    TinyServer() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = 0;
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(listen(fd_, 64), 0);
        socklen_t len = sizeof addr;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    // The order matters: the flag ends the loop in run(), join() waits for the request in
    // progress, and only then is the descriptor closed that the thread polls.
    ~TinyServer() {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    uint16_t port() const { return port_; }

  private:
    void run() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // The 100 ms limit brings the loop back to `stop_` when nobody connects; a blocking
            // accept would leave the destructor waiting in join().
            if (poll(&p, 1, 100) <= 0) continue;
            int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            serve(c);
            close(c);
        }
    }
    static void serve(int c) {
        // One thread serves all connections in turn, so one that is opened but sends nothing must
        // not hold it: each recv() gives up after 5 seconds.
        timeval tv{5, 0};
        setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::string req;
        char buf[8192];
        size_t headEnd = std::string::npos;
        // The request head may come in several pieces, so the whole of `req` is searched after
        // each one, up to about 1 MiB.
        while (headEnd == std::string::npos && req.size() < (1 << 20)) {
            ssize_t n = recv(c, buf, sizeof buf, 0);
            if (n <= 0) return;
            req.append(buf, n);
            headEnd = req.find("\r\n\r\n");
        }
        if (headEnd == std::string::npos) return;
        // Drain a form body so the browser sees a clean close.
        size_t cl = req.find("content-length:");
        if (cl == std::string::npos) cl = req.find("Content-Length:");
        // A match behind the head's end belongs to the body and is not a header.
        if (cl != std::string::npos && cl < headEnd) {
            // 15 is the length of "content-length:". std::stoul skips the space after it and stops
            // at the "\r".
            size_t want = std::stoul(req.substr(cl + 15));
            // The 4 is the blank line's "\r\n\r\n": with headEnd at 200 and a length of 12,
            // reading goes on until `req` holds 216 bytes.
            while (req.size() < headEnd + 4 + want && req.size() < (1 << 20)) {
                ssize_t n = recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                req.append(buf, n);
            }
        }
        // The target stands between the first two spaces: "GET /x HTTP/1.1" has them at 3 and 6,
        // which gives the two bytes "/x".
        size_t sp1 = req.find(' ');
        size_t sp2 = req.find(' ', sp1 + 1);
        if (sp1 == std::string::npos || sp2 == std::string::npos) return;
        std::string out = answer(std::string_view(req).substr(0, sp1),
                                 std::string_view(req).substr(sp1 + 1, sp2 - sp1 - 1));
        for (size_t sent = 0; sent < out.size();) {
            // send() may take only part of the answer, hence the loop. MSG_NOSIGNAL turns a
            // connection closed by the browser into an error return; without it SIGPIPE could end
            // the whole test process.
            ssize_t n = send(c, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return;
            sent += n;
        }
    }

    int fd_ = -1;
    uint16_t port_ = 0;
    // Set by the destructor's thread and read by the serving thread, so it has to be atomic.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST(ScriptInBrowser, Behaviours) {
    ASSERT_EQ(access("/usr/bin/chromium", X_OK), 0) << "chromium is a test package: run make test";
    TinyServer server;
    std::string base = "http://127.0.0.1:" + std::to_string(server.port());

    // The served answers themselves, as a browser gets them.
    std::string icon = test::rawExchange(server.port(), "GET /-/npm/lucide-static@0.577.0/icons/x.svg HTTP/1.1\r\n\r\n");
    EXPECT_NE(icon.find("cache-control: public, max-age=31536000, s-maxage=31536000, immutable"), std::string::npos);

    // The script gets the server's address as its argument. The serving thread answers the browser
    // while this call waits for the script to end.
    auto r = test::runCommand({"node", std::string(MK_SOURCE_DIR) + "/public/test/script_browser.mjs", base},
                              MK_SOURCE_DIR, {}, false);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    for (const char* name : {"shortcut", "shortcut-with-revision", "shortcut-branch-with-slash",
                             "shortcut-outside-repository", "sortableint",
                             "timezone", "timezone-west", "confirm", "search-match", "highlight-blob",
                             "highlight-blob-too-large", "highlight-blame", "analytics-path", "analytics-count", "style-sheet"}) {
        // The line feed is part of the search: without it "ok shortcut" would also be found in "ok
        // shortcut-with-revision".
        EXPECT_NE(r.out.find(std::string("ok ") + name + "\n"), std::string::npos) << name << "\n" << r.out;
    }
    EXPECT_NE(r.out.find("done\n"), std::string::npos) << r.out << r.err;
}

}  // namespace
}  // namespace mk
