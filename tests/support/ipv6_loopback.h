// Talking to a server on the IPv6 loopback address ([::1]) in tests.
#pragma once

#include <chrono>
#include <string>

namespace mirebeck::testing {

// Whether this host has an IPv6 loopback address to bind to.
bool HasIPv6Loopback();

// Sends one GET with "Connection: close" to [::1]:port and returns the
// whole answer as the server sent it; "" when nothing could be sent or read.
std::string Get6(unsigned short port, const std::string& path,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace mirebeck::testing
