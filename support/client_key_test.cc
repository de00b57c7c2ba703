// Who a request counts for: the forms proxies write into
// "x-forwarded-for", the reading from its end past the named proxies, and
// the list of proxies an operator names.
#include "support/client_key.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/strings.h"
#include "support/test/costly_request.h"

namespace mk {
namespace {

using test::address;

// Every form of one entry a proxy may write, read to the address it names
// (as text, the port gone), or to none.
TEST(ClientKey, AForwardedNodeInTheFormsProxiesWrite) {
    struct Case {
        const char* text;
        const char* address;  // nullptr: no address
    } cases[] = {
        {"192.0.2.60", "192.0.2.60"},
        {"  192.0.2.60\t", "192.0.2.60"},
        {"2.2.2.2:5555", "2.2.2.2"},
        {"2.2.2.2:_port", "2.2.2.2"},
        {"2001:db8::1", "2001:db8::1"},
        {"[2001:db8::1]", "2001:db8::1"},
        {"[2001:db8::1]:443", "2001:db8::1"},
        {"\"[2001:db8::1]:4711\"", "2001:db8::1"},
        {"\"192.0.2.60\"", "192.0.2.60"},
        {"fe80::1%eth0", "fe80::1"},
        {"[fe80::1%25eth0]:80", "fe80::1"},
        {"::ffff:192.0.2.60", "192.0.2.60"},
        {"[::ffff:192.0.2.60]:1", "192.0.2.60"},
        // What cannot be an address.
        {"unknown", nullptr},
        {"_hidden", nullptr},
        {"_SEVKISEK", nullptr},
        {"", nullptr},
        {"   ", nullptr},
        {"proxy.example", nullptr},
        {"proxy.example:80", nullptr},
        {"192.0.2.60:", nullptr},
        {"192.0.2.60:123456", nullptr},
        {"192.0.2.60:80x", nullptr},
        {"192.0.2.60:_", nullptr},
        {"192.0.2.256", nullptr},
        {"[192.0.2.60]", nullptr},
        {"[2001:db8::1", nullptr},
        {"[2001:db8::1]443", nullptr},
        {"[2001:db8::1]:", nullptr},
        {"2001:db8::1%", nullptr},
        {"%eth0", nullptr},
        {"\"", nullptr},
        {"\"192.0.2.60", nullptr},
        {"for=192.0.2.60", nullptr},
        {"2001:db8::1 2001:db8::2", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::optional<sockaddr_storage> read = readForwardedNode(c.text);
        if (c.address == nullptr) {
            EXPECT_FALSE(read.has_value()) << peerAddressText(*read);
        } else {
            ASSERT_TRUE(read.has_value());
            EXPECT_EQ(peerAddressText(*read), c.address);
        }
    }
}

// The client a request counts for: the peer, unless it is a named proxy
// that reports another; read from the end of "x-forwarded-for", past the
// named proxies, never trusting what the visitor wrote before.
TEST(ClientKey, ThePeerOrTheVisitorANamedProxyReports) {
    const CostlyProxies proxies = parseCostlyProxies("10.0.0.1, 10.0.0.2,2001:db8::7").value();
    const std::optional<std::string_view> none;
    struct Case {
        const char* what;
        const char* peer;
        std::optional<std::string_view> forwarded;
        const char* key;
    } cases[] = {
        {"no proxy in between", "192.0.2.9", none, "192.0.2.9"},
        {"a header from a peer no one named is the visitor's own", "192.0.2.9", "198.51.100.1", "192.0.2.9"},
        {"a named proxy without the header", "10.0.0.1", none, "10.0.0.1"},
        {"a named proxy reports its visitor", "10.0.0.1", "198.51.100.1", "198.51.100.1"},
        {"what the visitor wrote before is not read", "10.0.0.1", "1.2.3.4, 198.51.100.1", "198.51.100.1"},
        {"a chain of named proxies is read past", "10.0.0.1", "198.51.100.1,10.0.0.2 , 2001:db8::7", "198.51.100.1"},
        {"the visitor's own garbage before it is never read", "10.0.0.1", "not an address, 198.51.100.1",
         "198.51.100.1"},
        {"a malformed entry where the visitor should be: the peer", "10.0.0.1", "198.51.100.1, bogus", "10.0.0.1"},
        {"an empty header", "10.0.0.1", "", "10.0.0.1"},
        {"an empty last entry", "10.0.0.1", "198.51.100.1,", "10.0.0.1"},
        {"named proxies alone: the peer", "10.0.0.1", "10.0.0.2, 10.0.0.1", "10.0.0.1"},
        {"a named proxy reached over IPv4-mapped IPv6", "::ffff:10.0.0.1", "198.51.100.1", "198.51.100.1"},
        {"an IPv6 visitor counts by its /64", "10.0.0.1", "2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
        {"another address of that /64 is the same client", "10.0.0.1", "[2001:db8:1:2::1]", "2001:db8:1:2::/64"},
        {"the next /64 is another", "10.0.0.1", "2001:db8:1:3::1", "2001:db8:1:3::/64"},
        {"an IPv6 peer counts by its /64 too", "2001:db8:5:6:7::8", none, "2001:db8:5:6::/64"},
        {"an IPv4 address counts alone, not by its network", "192.0.2.10", none, "192.0.2.10"},
        {"an IPv4-mapped peer counts as its IPv4 address", "::ffff:192.0.2.10", none, "192.0.2.10"},
        // The forms proxies write, where the visitor stands.
        {"an IPv4 visitor with its port", "10.0.0.1", "2.2.2.2:5555", "2.2.2.2"},
        {"an IPv6 visitor in brackets with its port", "10.0.0.1", "[2001:db8::1]:443", "2001:db8::/64"},
        {"an IPv6 visitor in brackets", "10.0.0.1", "[2001:db8::1]", "2001:db8::/64"},
        {"an IPv6 visitor with a zone", "10.0.0.1", "fe80::1%eth0", "fe80::/64"},
        {"a named proxy with its port is read past", "10.0.0.1", "2.2.2.2:5555, 10.0.0.2:8080", "2.2.2.2"},
        {"a named IPv6 proxy in brackets is read past", "10.0.0.1", "2.2.2.2, [2001:db8::7]:443", "2.2.2.2"},
        {"two headers joined: the last proxy's entry wins", "10.0.0.1", "6.6.6.6, 2.2.2.2:5555", "2.2.2.2"},
        {"entries of several proxies, spaces around", "10.0.0.1", " 6.6.6.6 ,\t2.2.2.2:1 , 10.0.0.2 ", "2.2.2.2"},
        // A visitor the proxy does not name by address counts as the proxy;
        // the address the visitor wrote left of it is never taken instead.
        {"unknown, with a readable address left of it", "10.0.0.1", "198.51.100.1, unknown", "10.0.0.1"},
        {"an obfuscated visitor", "10.0.0.1", "198.51.100.1, _hidden", "10.0.0.1"},
        {"unknown behind a second named proxy", "10.0.0.1", "198.51.100.1, unknown, 10.0.0.2", "10.0.0.1"},
        // ... but a readable visitor right of such an entry is the visitor.
        {"the visitor right of unknown", "10.0.0.1", "unknown, 198.51.100.1", "198.51.100.1"},
        {"the visitor right of an obfuscated id", "10.0.0.1", "_hidden, 2.2.2.2:5555", "2.2.2.2"},
        {"the visitor right of a zone and garbage", "10.0.0.1", "fe80::1%eth0, junk, [2001:db8::1]:443, 10.0.0.2",
         "2001:db8::/64"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(costlyClientKey(address(c.peer), c.forwarded, proxies), c.key);
    }
    // Without a proxy named, the header is never read.
    EXPECT_EQ(costlyClientKey(address("10.0.0.1"), "198.51.100.1", CostlyProxies{}), "10.0.0.1");
}

// Any form of a proxy's header, placed where the visitor stands, never
// leaves the proxy's own key while a visitor's address stands right of it.
TEST(ClientKey, NoFormLeftOfTheVisitorMakesItTheProxy) {
    const CostlyProxies proxies = parseCostlyProxies("10.0.0.1,10.0.0.2").value();
    for (const char* form : {"unknown", "_hidden", "", "junk", "[::1", "1.2.3.4:", "fe80::1%", "\"", "2.2.2.2:5555",
                             "[2001:db8::9]:1", "10.0.0.2"}) {
        SCOPED_TRACE(form);
        for (const char* visitor : {"198.51.100.1", "198.51.100.1:80", "[2001:db8:1:2::3]:443"}) {
            const std::string header = strCat(form, ", ", visitor, ", 10.0.0.2");
            const std::string key = costlyClientKey(address("10.0.0.1"), header, proxies);
            EXPECT_NE(key, "10.0.0.1") << header;
            EXPECT_TRUE(key == "198.51.100.1" || key == "2001:db8:1:2::/64") << header << ": " << key;
        }
    }
}

TEST(ClientKey, TheNamedProxiesAreAddressesSeparatedByCommas) {
    struct Case {
        const char* text;
        size_t count;      // read: how many; 0: refused
        const char* fault;  // the fault's text, when refused
    } cases[] = {
        {"127.0.0.1", 1, ""},
        {" 127.0.0.1 , ::1 ,[2001:db8::1], ::ffff:10.0.0.1", 4, ""},
        {"", 0, "an empty address between commas"},
        {"127.0.0.1,", 0, "an empty address between commas"},
        {"127.0.0.1,,::1", 0, "an empty address between commas"},
        {"proxy.example", 0, "\"proxy.example\" is not an IPv4 or IPv6 address"},
        {"10.0.0.0/8", 0, "\"10.0.0.0/8\" is not an IPv4 or IPv6 address"},
        {"127.0.0.1:80", 0, "\"127.0.0.1:80\" is not an IPv4 or IPv6 address"},
        {"127.0.0.256", 0, "\"127.0.0.256\" is not an IPv4 or IPv6 address"},
        {"[::1", 0, "\"[::1\" is not an IPv4 or IPv6 address"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string fault;
        const Result<CostlyProxies> read = parseCostlyProxies(c.text, &fault);
        if (c.count == 0) {
            ASSERT_FALSE(read.ok());
            EXPECT_EQ(fault, c.fault);
        } else {
            ASSERT_TRUE(read.ok()) << fault;
            EXPECT_EQ(read->addresses.size(), c.count);
        }
    }
    const CostlyProxies mapped = parseCostlyProxies("::ffff:10.0.0.1").value();
    EXPECT_TRUE(mapped.names(address("10.0.0.1"))) << "one address, however it is written";
    EXPECT_FALSE(mapped.names(address("10.0.0.2")));
}

}  // namespace
}  // namespace mk
