// ServeMetrics: the metrics path's answer, computed from the registry and the
// request's Accept and Accept-Encoding headers. HTTP-free: the caller copies
// the status and the header fields and moves the body into its response.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "prom/registry.h"

namespace mirebeck::prom {

struct Exposition {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// accept: the first Accept header field ("" when absent); acceptEncoding:
// every Accept-Encoding header field, in order.
//
// Gathers the registry and encodes the families in the negotiated format
// and escaping scheme, gzip-compressed when the client prefers it. When
// gathering or encoding fails: status 500, Content-Type
// "text/plain; charset=utf-8", X-Content-Type-Options "nosniff" and the body
// "An error has occurred while serving metrics:\n\n<error>\n".
Exposition ServeMetrics(Registry& registry, std::string_view accept,
                        const std::vector<std::string_view>& acceptEncoding);

}  // namespace mirebeck::prom
