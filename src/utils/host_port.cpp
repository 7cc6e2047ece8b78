/*
 * Builds "host:port" text by first stripping brackets from the host and then adding them only if
 * it holds a colon, so "[::1]" and "::1" give the same result.
 */
#include "utils/host_port.h"

namespace mirebeck::utils {

std::string_view UnbracketHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  host = UnbracketHost(host);
  std::string out;
  // The 3 covers the colon and a pair of brackets.
  out.reserve(host.size() + port.size() + 3);
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  return out.append(":").append(port);
}

}  // namespace mirebeck::utils
