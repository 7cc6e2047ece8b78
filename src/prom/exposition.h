// ServeMetrics and StreamMetrics: the metrics path's answer, computed from
// the registry and the request's Accept and Accept-Encoding headers.
// HTTP-free: the caller copies the status and the header fields and sends
// the body.
//
// StreamMetrics hands large text answers over as a utils::BodyStream that
// encodes (and compresses) the gathered families piece by piece while they
// are sent, so an answer in flight holds a piece of its body, not all of it.
// ServeMetrics is the same answer with the whole body in one string.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "prom/registry.h"
#include "utils/body_stream.h"
#include "utils/result.h"

namespace mirebeck::prom {

struct Exposition {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  // The whole body, or with `stream` set, nothing: the body comes from it.
  std::string body;
  std::unique_ptr<utils::BodyStream> stream;
};

// Text answers estimated larger than this are streamed, in pieces of about
// this size.
inline constexpr std::size_t kStreamPieceBytes = 256 * 1024;

// accept: the first Accept header field ("" when absent); acceptEncoding:
// every Accept-Encoding header field, in order.
//
// Gathers the registry and encodes the families in the negotiated format
// and escaping scheme, gzip-compressed when the client prefers it. When
// gathering fails, the scheme writes two names alike (CheckEscapedNames) or
// encoding fails: status 500, Content-Type
// "text/plain; charset=utf-8", X-Content-Type-Options "nosniff" and the body
// "An error has occurred while serving metrics:\n\n<error>\n". The body is
// whole (stream unset); on a mid-body error the body is cut there.
Exposition ServeMetrics(Registry& registry, std::string_view accept,
                        const std::vector<std::string_view>& acceptEncoding);

// The same answer; a text answer estimated (EstimateTextSize) at more than
// pieceBytes comes as a stream.
Exposition StreamMetrics(Registry& registry, std::string_view accept,
                         const std::vector<std::string_view>& acceptEncoding,
                         std::size_t pieceBytes = kStreamPieceBytes);

}  // namespace mirebeck::prom
