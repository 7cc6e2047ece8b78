// BodyStream: a body produced piece by piece while it is sent, and
// SharedBytes, bytes kept elsewhere that a piece hands over by reference.
//
// The metrics library makes answers of this kind; the HTTP server writes
// them (chunked for HTTP/1.1, ended by closing the connection for HTTP/1.0),
// asking for the next piece while the previous one is being written. Next
// and NextPiece are called by one thread at a time (not necessarily the same
// one each time), in any mix.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "utils/result.h"

namespace mirebeck::utils {

// Bytes kept elsewhere, sent without a copy: `owner` keeps `bytes` alive.
struct SharedBytes {
  std::shared_ptr<const void> owner;
  std::string_view bytes;
};

class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // Appends the next piece of the body to out and sets done once the body is
  // complete (the last piece may be empty). An error ends the body
  // unfinished: the answer must be cut off, never completed.
  virtual Status Next(std::string& out, bool& done) = 0;
  // The same, except that the piece may end with kept bytes (of any size)
  // instead of a copy of them: the piece is out's new text followed by
  // slice.bytes.
  virtual Status NextPiece(std::string& out, SharedBytes& slice, bool& done) {
    slice = {};
    return Next(out, done);
  }
};

}  // namespace mirebeck::utils
