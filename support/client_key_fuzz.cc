// libFuzzer target for the reading of "x-forwarded-for". Built by the fuzz
// build (see CMakeLists.txt):
//
//   cmake --build build-fuzz --target client_key_fuzz
//   build-fuzz/client_key_fuzz -max_total_time=60
//
// The header is the visitor's to write, behind a proxy that appends to it.
// Any crash, sanitizer report or abort is a finding; so is a key that is
// neither the proxy's nor that of an address standing in the header.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdlib>
#include <string>

#include "support/client_key.h"

using namespace mk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view header(reinterpret_cast<const char*>(data), size);
    static const CostlyProxies proxies = parseCostlyProxies("10.0.0.1, 2001:db8::7").value();
    sockaddr_storage peer{};
    auto& in4 = reinterpret_cast<sockaddr_in&>(peer);
    in4.sin_family = AF_INET;
    ::inet_pton(AF_INET, "10.0.0.1", &in4.sin_addr);
    const std::string key = costlyClientKey(peer, header, proxies);
    if (key.empty()) std::abort();
    if (key == "10.0.0.1") return 0;
    // Another key is that of an entry of the header, read alone.
    size_t start = 0;
    bool found = false;
    while (!found) {
        const size_t comma = header.find(',', start);
        const std::optional<sockaddr_storage> node = readForwardedNode(header.substr(start, comma - start));
        if (node) {
            if (node->ss_family != AF_INET && node->ss_family != AF_INET6) std::abort();
            found = costlyClientKey(*node, std::nullopt, proxies) == key;
        }
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    if (!found) std::abort();
    return 0;
}
