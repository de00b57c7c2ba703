// process.h: the process-wide values that start-up settles once, on the main
// thread, before the first worker starts. Read-only afterwards, from any
// thread, without a lock.
#pragma once

#include <netinet/in.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/fd.h"
#include "support/uri.h"

namespace mk {

enum class AnalyticsKind : uint8_t { None = 0, Goatcounter = 1 };

struct ProcessValues {
    std::string gitVersion;     // after "git version "
    bool inContainer = false;
    std::string serverDomain;   // option domain, or "localhost"
    std::string dataDir;
    std::string serverTitle;    // option server-title, or "{Server Title}"
    std::string mirrorDir;
    std::string ownedDir;
    FileDesc listenServer;
    std::optional<uint16_t> listenPort;
    std::array<uint8_t, 32> sessionSecret{};
    Mapping osRelease;
    std::optional<std::string_view> osVersion;  // views into osRelease
    std::optional<std::string_view> osName;
    FileDesc dataDirHandle;
    std::optional<Uri> traceEndpoint;
    AnalyticsKind analyticsKind = AnalyticsKind::None;
    std::string analyticsSite;
};

ProcessValues& process();

// The build's identity, fixed when the server is built: "r", the number of
// commits, "-g", the abbreviated commit id, "." and the compiler
// ("r00812-g1a2b3c4.gnu12.2.0"). The first part of every ETag, the footer's
// version and the service version of exported traces (build_version.cc).
extern const std::string_view buildVersion;

// 1 while the accept loop should run; cleared once by the signal handler.
extern std::atomic<uint8_t> serverRunning;

}  // namespace mk
