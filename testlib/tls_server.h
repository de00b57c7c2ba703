// tls_server.h: a test certificate authority made by the openssl program,
// and a small TLS server on 127.0.0.1 that plays an identity provider or a
// trace collector: it answers every request with the bytes it was given and
// records what it received.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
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
    std::thread thread_;
};

}  // namespace mk::test
