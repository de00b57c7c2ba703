// client_key.h: who a request counts for, behind the reverse proxies the
// operator named or without one.
//
// The shares of costly work are counted by client, and a client is an
// address: the peer's, or, when the peer is a proxy the operator named
// (the option trusted-proxy), the visitor's address that proxy reports in
// "x-forwarded-for". Each proxy appends the address it was reached from, so
// the list is read from its end; what stands left of the first address
// that is no named proxy the visitor wrote, and is never read.
//
// Only "x-forwarded-for" is read, never the standard "forwarded" header:
// every common proxy writes the former (nginx through
// $proxy_add_x_forwarded_for, lighttpd, HAProxy's forwardfor, Apache), and
// most pass a "forwarded" header they do not write through untouched, so
// reading it would take a visitor's own words for the proxy's.
#pragma once

#include <sys/socket.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace mk {

// The reverse proxies the operator named: a list of IPv4 and IPv6
// addresses. Behind one, every visitor comes from its address, so the
// client a request counts for is the one it reports.
struct CostlyProxies {
    std::vector<sockaddr_storage> addresses;  // the port unset
    bool names(const sockaddr_storage& peer) const;
};
// `text` read as addresses separated by commas (spaces around each
// allowed); `fault` says what is wrong with one that does not read. An
// operator names a proxy by its address alone: a port, a network or a
// host name is refused.
Result<CostlyProxies> parseCostlyProxies(std::string_view text, std::string* fault = nullptr);
// Set by start-up before the workers serve, never changed after; none
// until then.
void setCostlyProxies(CostlyProxies proxies);
const CostlyProxies& costlyProxies();

// One entry of "x-forwarded-for" (a node, in the words of RFC 7239 §6) as
// proxies write it: an IPv4 address, alone or with ":port"; an IPv6
// address bare, in brackets, or in brackets with ":port"; an IPv6 zone
// ("%eth0") dropped; spaces around it and double quotes around it allowed.
// None for what cannot be an address: "unknown", an obfuscated identifier
// ("_hidden"), a host name, an empty entry. An IPv4-mapped IPv6 address
// reads as the IPv4 address it maps.
std::optional<sockaddr_storage> readForwardedNode(std::string_view text);

// The key a client's share is counted under. A request from a named proxy
// counts for the last address of its "x-forwarded-for" that is not itself
// a named proxy; a header missing, naming proxies alone, or whose entry
// where the visitor should be is no address ("unknown", an obfuscated
// identifier, garbage) leaves the proxy's own address. Such an entry is
// never passed over to an address further left: that one the visitor may
// have written. Nor is it counted by itself: a proxy may make a new
// identifier for every request, and one visitor would be as many clients
// as it asks. An IPv6 address counts by its /64, the least a site is
// given; an IPv4 address by itself.
std::string costlyClientKey(const sockaddr_storage& peer, std::optional<std::string_view> forwardedFor,
                            const CostlyProxies& proxies);

}  // namespace mk
