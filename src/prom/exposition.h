// ServeMetrics and StreamMetrics: the metrics path's answer, computed from
// the registry and the request's Accept and Accept-Encoding headers.
// HTTP-free: the caller copies the status and the header fields and sends
// the body.
//
// StreamMetrics hands large text answers over as a BodyStream that encodes
// (and compresses) the gathered families piece by piece while they are sent,
// so an answer in flight holds a piece of its body, not all of it.
// ServeMetrics is the same answer with the whole body in one string.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "prom/registry.h"
#include "utils/result.h"

namespace mirebeck::prom {

// Bytes kept elsewhere (text a family keeps between scrapes), handed over
// by reference: `owner` keeps `bytes` alive.
struct SharedSlice {
  std::shared_ptr<const void> owner;
  std::string_view bytes;
};

// A body produced piece by piece; Next and NextPiece are called by one
// thread at a time (not necessarily the same one each time), in any mix.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // Appends the next piece of the body (about the stream's piece size) to
  // out and sets done once the body is complete. An error ends the body
  // unfinished: the answer must be cut off, never completed.
  virtual Status Next(std::string& out, bool& done) = 0;
  // The same, except that the piece may end with a slice of kept bytes
  // (of any size) instead of a copy of them: the piece is out's new text
  // followed by slice.bytes.
  virtual Status NextPiece(std::string& out, SharedSlice& slice, bool& done) {
    slice = {};
    return Next(out, done);
  }
};

struct Exposition {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  // The whole body, or with `stream` set, nothing: the body comes from it.
  std::string body;
  std::unique_ptr<BodyStream> stream;
};

// Text answers estimated larger than this are streamed, in pieces of about
// this size.
inline constexpr std::size_t kStreamPieceBytes = 256 * 1024;

// accept: the first Accept header field ("" when absent); acceptEncoding:
// every Accept-Encoding header field, in order.
//
// Gathers the registry and encodes the families in the negotiated format
// and escaping scheme, gzip-compressed when the client prefers it. When
// gathering or encoding fails: status 500, Content-Type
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
