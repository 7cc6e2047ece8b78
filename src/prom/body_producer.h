// BodyProducer: an answer body made piece by piece while it is sent.
//
// The exposition makes bodies of this kind for large answers; the HTTP server
// writes them (chunked for HTTP/1.1, ended by closing the connection for
// HTTP/1.0), asking for the next piece while the previous one is being
// written. A piece is a few shared byte slices: bytes kept by the exposition
// cache are handed over by reference, new ones are made for the piece. Next
// is called by one thread at a time, not necessarily the same one each time.
#pragma once

#include <vector>

#include "prom/byte_slice.h"
#include "utils/result.h"

namespace mirebeck::prom {

class BodyProducer {
 public:
  enum class Progress { More, Complete };

  virtual ~BodyProducer() = default;
  // Appends the slices of the next piece to `piece` (a piece may hold none)
  // and says whether the body is complete with it. An error ends the body
  // unfinished: the answer must be cut off, never completed.
  virtual Result<Progress> Next(std::vector<ByteSlice>& piece) = 0;
};

}  // namespace mirebeck::prom
