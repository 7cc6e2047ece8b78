// BodySource: an answer body produced piece by piece while it is sent.
//
// The server calls Next on a worker thread, one call at a time, and writes
// each piece as soon as it is ready (HTTP/1.1 chunked transfer coding, or a
// body ended by closing the connection for HTTP/1.0), asking for the next
// piece while the previous one is being written. At most two pieces wait
// to be written, so an answer in flight holds only a few pieces of itself.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "utils/result.h"

namespace mirebeck::http {

// Bytes kept elsewhere, sent without a copy: `owner` keeps `bytes` alive.
struct SharedBytes {
  std::shared_ptr<const void> owner;
  std::string_view bytes;
};

class BodySource {
 public:
  virtual ~BodySource() = default;
  // Like Next, but the piece may end with bytes handed over by reference
  // (of any size): the piece is out's new text followed by slice.bytes.
  virtual Status NextPiece(std::string& out, SharedBytes& slice, bool& done) {
    slice = {};
    return Next(out, done);
  }
  // Appends the next piece to out and sets done once the body is complete
  // (the last piece may be empty). An error cuts the answer off: the
  // connection is closed without ending the body, so the client sees an
  // incomplete answer, never a complete wrong one.
  virtual Status Next(std::string& out, bool& done) = 0;
};

}  // namespace mirebeck::http
