// tls_server.h: a test certificate authority made by the openssl program,
// and a small TLS server on 127.0.0.1 that plays an identity provider or a
// trace collector: it answers each request with the bytes that the answer
// registered for its path makes (or the default bytes), and records what it
// received.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <string>
#include <thread>
#include <vector>

#include "testlib/testlib.h"

namespace mk::test {

// A CA and a server certificate signed by it, valid for IP 127.0.0.1 and
// the name localhost. Trust it in a child through SSL_CERT_FILE=caFile.
class TestPki {
  public:
    TestPki();
    const std::string& caFile() const { return caFile_; }
    const std::string& certFile() const { return certFile_; }
    const std::string& keyFile() const { return keyFile_; }

  private:
    TempDir dir_;
    std::string caFile_, certFile_, keyFile_;
};

// A full HTTP/1.1 response with a content-length, for TlsTestServer.
std::string httpResponse(int status, std::string_view reason, std::string_view body,
                         std::string_view extraHeaders = "");

// One request as the server received it.
struct TlsRequest {
    std::string method;
    std::string target;  // as sent, query included
    std::string path;    // the target up to "?"
    std::string query;   // after "?", empty without one
    std::string head;    // request line and fields, without the empty line
    std::string body;
    // The value of the first field named `name` (compared ignoring case).
    std::optional<std::string> header(std::string_view name) const;
    // The percent-decoded value of the first query pair named `name` ("+"
    // taken as a space).
    std::optional<std::string> queryValue(std::string_view name) const;
};

// The decoded pairs of a query or form body, in order.
std::vector<std::pair<std::string, std::string>> decodeForm(std::string_view text);

class TlsTestServer {
  public:
    TlsTestServer(const std::string& certFile, const std::string& keyFile);
    ~TlsTestServer();
    TlsTestServer(const TlsTestServer&) = delete;
    TlsTestServer& operator=(const TlsTestServer&) = delete;

    uint16_t port() const { return port_; }
    // "127.0.0.1:<port>", the DOMAIN of a provider kind.
    std::string hostPort() const;
    // The bytes written back to every request from now on.
    void respond(std::string raw);
    // Write the response, then hold the connection open without closing it
    // until the server is destroyed (for time-out tests).
    void holdOpenAfterResponse(bool hold);
    // Each request received: head and body as sent.
    std::vector<std::string> requests() const;

    // Answers the requests for `path` (the target without its query) with
    // what `answer` returns, from now on; runs on the server's thread.
    using Answer = std::function<std::string(const TlsRequest&)>;
    void on(const std::string& path, Answer answer);
    // The requests received so far, parsed; with a path, only those for it.
    std::vector<TlsRequest> received(const std::string& path = "") const;

  private:
    void serve();
    void handle(int fd);

    void* ctx_ = nullptr;  // SSL_CTX
    int listenFd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mu_;
    std::string response_;
    bool hold_ = false;
    std::vector<std::string> requests_;
    std::vector<TlsRequest> parsed_;
    std::map<std::string, Answer> answers_;
    std::thread thread_;
};

}  // namespace mk::test
