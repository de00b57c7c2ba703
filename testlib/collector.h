// collector.h: a trace collector for tests: a plain HTTP/1.1 listener on
// 127.0.0.1 that records every request it receives (head and body) and
// answers each with a fixed status, or never answers at all.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace mk::test {

struct CollectedRequest {
    std::string method;
    std::string target;                                   // as sent, path and query
    std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
    std::string body;
    std::optional<std::string> header(std::string_view name) const;
};

class Collector {
  public:
    enum class Mode { Answer, Hang };
    explicit Collector(int status = 200, Mode mode = Mode::Answer);
    ~Collector();
    Collector(const Collector&) = delete;
    Collector& operator=(const Collector&) = delete;

    uint16_t port() const { return port_; }
    // "http://127.0.0.1:<port>" followed by `pathAndQuery`.
    std::string url(std::string_view pathAndQuery) const;
    std::vector<CollectedRequest> requests() const;
    // True once at least `n` requests have been recorded, waiting at most
    // `timeout`.
    bool waitForRequests(size_t n, std::chrono::milliseconds timeout) const;
    // Connections accepted so far (recorded or not).
    size_t connections() const { return connections_; }

  private:
    void serve();
    void handle(int fd);

    int status_;
    Mode mode_;
    int listenFd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<size_t> connections_{0};
    mutable std::mutex mu_;
    std::vector<CollectedRequest> requests_;
    std::vector<std::thread> handlers_;
    std::thread thread_;
};

}  // namespace mk::test
