// Gzip: compression of answer bodies.
//
// Gzip compresses a whole body in one call (libdeflate, fastest for bodies
// that are small enough to hold whole). GzipStream writes one gzip member
// piece by piece (zlib), so a large body is compressed as it is encoded and
// sent; DeflateSegments made by SegmentWriter (independent pieces of a deflate
// stream, such as the compressed text of a family that does not change
// between scrapes) are spliced in without compressing their text again.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "prom/gathered.h"
#include "utils/result.h"

namespace mirebeck::prom {

// Compresses `in` into a gzip stream. Each thread keeps one compressor, so a
// scrape allocates only the output.
Result<std::string> Gzip(std::string_view in);

class GzipStream {
 public:
  // Fails when the compressor cannot be set up (out of memory).
  static Result<std::unique_ptr<GzipStream>> New();
  ~GzipStream();
  GzipStream(const GzipStream&) = delete;
  GzipStream& operator=(const GzipStream&) = delete;

  // Compresses text, appending whatever compressed output is ready to out
  // (the gzip header first).
  Status Write(std::string_view text, std::string& out);
  // Ends the data written so far on a byte boundary and takes the segment
  // into the checksum and length. The caller then appends all of
  // segment.bytes to the output (in as many pieces as it likes) before it
  // makes any other call.
  Status StartSplice(const DeflateSegment& segment, std::string& out);
  // Appends the rest of the compressed data and the gzip trailer.
  Status Finish(std::string& out);

  struct State;

 private:
  explicit GzipStream(std::unique_ptr<State> state);
  std::unique_ptr<State> s_;
};

// Compresses text into one DeflateSegment.
class SegmentWriter {
 public:
  static Result<std::unique_ptr<SegmentWriter>> New();
  ~SegmentWriter();
  SegmentWriter(const SegmentWriter&) = delete;
  SegmentWriter& operator=(const SegmentWriter&) = delete;

  Status Write(std::string_view text);
  // The segment of everything written; the writer is spent afterwards.
  Result<DeflateSegment> Finish();

 private:
  explicit SegmentWriter(std::unique_ptr<GzipStream::State> state);
  std::unique_ptr<GzipStream::State> s_;
  DeflateSegment segment_;
};

}  // namespace mirebeck::prom
