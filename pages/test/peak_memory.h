// peak_memory.h: what one request adds to the server's peak memory, for the
// end-to-end tests of pages over large files.
//
//   long growthKiB = 0;
//   test::HttpReply r = test::pageWithGrowth(server.pid(), port, "/open/tree/main/big.txt", growthKiB);
//   EXPECT_LT(growthKiB, 24 * 1024);
//
// The server serves one request at a time here: the peak read afterwards is
// that request's, and whatever the server held before it.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>

#include "testlib/testlib.h"

namespace mk::test {

// Whether the server's peak memory tells what a request holds. Under
// AddressSanitizer (kSanitizedBuild) it does not: memory freed stays
// resident in its quarantine, and shadow memory, red zones and the larger
// instrumented code paged in on first use come on top, so the figure grows
// with all a request ever allocated and with how far the sanitizer's own
// heap has spread.
inline constexpr bool kPeakMemoryMeasured = !kSanitizedBuild;
// What a test that measures the peak says when it is not measured.
inline constexpr const char* kPeakMemoryNotMeasured =
    "a sanitizer build's peak memory counts the sanitizer's quarantine and shadow, not what a page holds: "
    "measured in the build without sanitizers";

// A field of /proc/<pid>/status in KiB ("VmRSS", "VmHWM"), or -1.
inline long statusKiB(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
    return -1;
}

// Sets the process's peak resident size back to its present one, so that
// the peak read later is that of what came after.
inline bool resetPeak(pid_t pid) {
    const int fd = ::open(("/proc/" + std::to_string(pid) + "/clear_refs").c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::write(fd, "5", 1) == 1;
    ::close(fd);
    return ok;
}

// The answer to `method` `path` of the server `pid` on `port`, with the
// server's peak memory growth over it.
inline HttpReply pageWithGrowth(pid_t pid, uint16_t port, const std::string& path, long& growthKiB,
                                const std::string& method = "GET") {
    EXPECT_TRUE(resetPeak(pid)) << "cannot reset the peak of the server's memory";
    // The peak as reset, not the resident size read after it: an idle
    // worker may give memory back between the two, and the difference would
    // count as this request's.
    const long before = statusKiB(pid, "VmHWM");
    // Tens of megabytes of answer: the bound on the whole exchange only
    // ends a server that never finishes, far above what a busy machine
    // under a sanitizer needs.
    HttpReply r = parseHttpReply(rawExchange(
        port, method + " " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", std::chrono::minutes(5)));
    growthKiB = statusKiB(pid, "VmHWM") - before;
    EXPECT_GT(before, 0);
    return r;
}

}  // namespace mk::test
