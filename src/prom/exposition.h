// ServeMetrics and StreamMetrics: the metrics path's answer, computed from
// the registry and the request's Accept and Accept-Encoding headers.
// HTTP-free: the caller copies the status and the header fields and sends
// the body.
//
// An answer is put together piece by piece from the exposition cache: the
// pieces of families that did not change since an earlier answer are taken
// from it as they are (text, protocol-buffer bytes or compressed segments),
// the others are encoded (and compressed) now and kept for later answers.
// StreamMetrics hands large answers over as a BodyProducer that does this
// while the answer is sent, so an answer in flight holds references to kept
// bytes and at most a piece of new ones. ServeMetrics is the same answer
// with the whole body in one string.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "prom/body_producer.h"
#include "prom/exposition_cache.h"
#include "prom/registry.h"

namespace mirebeck::prom {

struct Exposition {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  // The whole body, or with `stream` set, nothing: the body comes from it.
  std::string body;
  std::unique_ptr<BodyProducer> stream;
};

// Answers estimated larger than this are streamed, in pieces of about this
// size.
inline constexpr std::size_t kStreamPieceBytes = 256 * 1024;

// accept: the first Accept header field ("" when absent); acceptEncoding:
// every Accept-Encoding header field, in order.
//
// Gathers the registry and encodes the families in the negotiated format
// and escaping scheme, gzip-compressed when the client prefers it, reusing
// and filling `cache`. When gathering fails, the scheme writes two names
// alike (CheckEscapedNames) or encoding fails: status 500, Content-Type
// "text/plain; charset=utf-8", X-Content-Type-Options "nosniff" and the body
// "An error has occurred while serving metrics:\n\n<error>\n". The body is
// whole (stream unset); on a mid-body error the body is cut there.
Exposition ServeMetrics(MetricsRegistry& registry, ExpositionCache& cache, std::string_view accept,
                        const std::vector<std::string_view>& acceptEncoding);

// The same answer; one estimated (EstimateTextSize) at more than pieceBytes
// comes as a stream, which holds a copy of `cache`.
Exposition StreamMetrics(MetricsRegistry& registry, ExpositionCache& cache, std::string_view accept,
                         const std::vector<std::string_view>& acceptEncoding,
                         std::size_t pieceBytes = kStreamPieceBytes);

// The same answers encoded afresh, with a cache of their own that they drop.
Exposition ServeMetrics(MetricsRegistry& registry, std::string_view accept,
                        const std::vector<std::string_view>& acceptEncoding);
Exposition StreamMetrics(MetricsRegistry& registry, std::string_view accept,
                         const std::vector<std::string_view>& acceptEncoding,
                         std::size_t pieceBytes = kStreamPieceBytes);

}  // namespace mirebeck::prom
