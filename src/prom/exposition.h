// ServeMetrics: the metrics path's answer, computed from the registry and the
// request's Accept and Accept-Encoding headers. HTTP-free: the caller copies
// the status, the header fields and the body into its response.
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
Exposition ServeMetrics(Registry& registry, std::string_view accept,
                        const std::vector<std::string_view>& acceptEncoding);

}  // namespace mirebeck::prom
