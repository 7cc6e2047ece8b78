/*
 * Reaches the IPv6 loopback address with plain sockets. HasIPv6Loopback tries a bind, so a test
 * can find out whether the host has the address before it calls Get6, which sends one request and
 * gathers the raw answer, head included.
 */
#include "support/ipv6_loopback.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "utils/unique_fd.h"

namespace mirebeck::testing {

namespace {

sockaddr_in6 Loopback6(unsigned short port) {
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_addr = in6addr_loopback;
  sa.sin6_port = htons(port);
  return sa;
}

}  // namespace

bool HasIPv6Loopback() {
  utils::UniqueFd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Port 0 lets the kernel pick a free port, so a port in use cannot make the check fail.
  const sockaddr_in6 sa = Loopback6(0);
  return fd.Valid() && ::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
}

std::string Get6(unsigned short port, const std::string& path, std::chrono::milliseconds timeout) {
  utils::UniqueFd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_in6 sa = Loopback6(port);
  if (!fd.Valid() || ::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) return "";
  const std::string req = "GET " + path + " HTTP/1.1\r\nHost: [::1]\r\nConnection: close\r\n\r\n";
  if (::send(fd.Get(), req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return "";
  std::string out;
  char buf[4096];
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    pollfd p{fd.Get(), POLLIN, 0};
    // The deadline spans all reads, so poll gets only the time left. Running out of time, an error
    // and the peer's close all end the loop, and what has arrived is returned.
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    const ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace mirebeck::testing
