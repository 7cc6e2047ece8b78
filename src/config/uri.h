// ValidateURI: the check of the scrape URI given on the command line.
#pragma once

#include <string>
#include <string_view>

#include "utils/result.h"

namespace mirebeck::config {

// The parts of a request URI that the check needs.
struct RequestUri {
  std::string scheme;  // lower case; empty for a bare path
  std::string host;    // with the port, when there is an authority
  std::string path;
};

// Parses a request URI: an absolute URI with a scheme, or an absolute path.
// Errors read `parse "<text>": <reason>`.
Result<RequestUri> ParseRequestUri(std::string_view text);

// None for an http or https URI; else "invalid URI format: <parse error>" or
// "unsupported scheme: <scheme>" (empty for a bare path).
Status ValidateURI(std::string_view text);

}  // namespace mirebeck::config
