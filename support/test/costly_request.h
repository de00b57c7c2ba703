// costly_request.h: the costly places as a reader of the store meets them,
// for tests that read on the test's own thread as a request would.
//
//   test::OnePlace one;                // two workers: one place
//   test::PlaceHeldElsewhere held;     // that place, taken
//   {
//       test::AsRequest request;       // this thread serves a request
//       ... a read that must ask for a place is refused (NoCostlyPlace)
//   }
//   held.letGo();                      // the place free again
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/costly.h"

namespace mk::test {

// An IPv4 or IPv6 address from its text, the port unset.
inline sockaddr_storage address(const char* text) {
    sockaddr_storage a{};
    if (::inet_pton(AF_INET, text, &reinterpret_cast<sockaddr_in&>(a).sin_addr) == 1) a.ss_family = AF_INET;
    else if (::inet_pton(AF_INET6, text, &reinterpret_cast<sockaddr_in6&>(a).sin6_addr) == 1) a.ss_family = AF_INET6;
    else ADD_FAILURE() << text;
    return a;
}

inline sockaddr_storage costlyPeer(const char* ipv4) {
    sockaddr_storage a{};
    a.ss_family = AF_INET;
    EXPECT_EQ(::inet_pton(AF_INET, ipv4, &reinterpret_cast<sockaddr_in&>(a).sin_addr), 1) << ipv4;
    return a;
}

// Two threads and one place, for the scope.
class OnePlace {
  public:
    OnePlace() { setCostlyPool(2, 1); }
    ~OnePlace() { setCostlyWorkers(0); }
    OnePlace(const OnePlace&) = delete;
    OnePlace& operator=(const OnePlace&) = delete;
};

// A place that another request (a thread of its own, another client) holds
// until letGo() or the end of the scope.
class PlaceHeldElsewhere {
  public:
    PlaceHeldElsewhere() {
        holder_ = std::thread([this] {
            noteCostlyClient(costlyPeer("203.0.113.77"));
            {
                const CostlyPlace held = takeCostlyPlace("a test's run");
                EXPECT_TRUE(held.taken());
                step_ = 1;
                step_.notify_all();
                step_.wait(1);
            }
            endCostlyRequest();
        });
        step_.wait(0);
    }
    ~PlaceHeldElsewhere() { letGo(); }
    PlaceHeldElsewhere(const PlaceHeldElsewhere&) = delete;
    PlaceHeldElsewhere& operator=(const PlaceHeldElsewhere&) = delete;
    void letGo() {
        if (!holder_.joinable()) return;
        step_ = 2;
        step_.notify_all();
        holder_.join();
    }

  private:
    std::atomic<int> step_{0};
    std::thread holder_;
};

// This thread serves a request of a client of its own for the scope: its
// CPU time counted from here, nothing refused yet.
class AsRequest {
  public:
    AsRequest() { noteCostlyClient(costlyPeer("192.0.2.1")); }
    ~AsRequest() { endCostlyRequest(); }
    AsRequest(const AsRequest&) = delete;
    AsRequest& operator=(const AsRequest&) = delete;
};

}  // namespace mk::test
