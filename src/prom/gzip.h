// Gzip: answer bodies as one gzip member put together from deflate segments.
//
// A DeflateSegment is a text compressed on its own, with no reference to
// anything before it, into deflate blocks that are not final and end on a
// byte boundary, together with the CRC-32 and length of that text. Segments
// can therefore follow each other in any number and order: a gzip member is
// kGzipHeader, the segments, and GzipTrailer of their texts' checksums
// joined in order. The compressed text of families that did not change
// between scrapes is kept as segments and put into later answers without
// being compressed again.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "prom/byte_slice.h"
#include "utils/result.h"

namespace mirebeck::prom {

// The CRC-32 and length of a text, as the gzip trailer holds them.
struct TextChecksum {
  std::uint32_t crc = 0;
  std::uint64_t length = 0;

  // The checksum of `text` alone.
  static TextChecksum Of(std::string_view text);
  // The checksum of this text followed by the one of `next`.
  TextChecksum Then(const TextChecksum& next) const;
};

class DeflateSegment {
 public:
  // Compresses text into one segment. Fails only when no compressor can be
  // set up (out of memory).
  static Result<DeflateSegment> Compress(std::string_view text);

  const ByteSlice& Bytes() const { return bytes_; }
  const TextChecksum& Text() const { return text_; }

 private:
  friend class SegmentWriter;
  DeflateSegment(ByteSlice bytes, TextChecksum text) : bytes_(std::move(bytes)), text_(text) {}

  ByteSlice bytes_;
  TextChecksum text_;
};

// Compresses a text handed over in parts into one DeflateSegment, so that a
// long text never has to be held whole.
class SegmentWriter {
 public:
  // Fails when no compressor can be set up (out of memory).
  static Result<SegmentWriter> New();
  SegmentWriter(SegmentWriter&&) noexcept;
  SegmentWriter& operator=(SegmentWriter&&) noexcept;
  ~SegmentWriter();

  Status Write(std::string_view text);
  // The segment of everything written; the writer is spent afterwards.
  Result<DeflateSegment> Finish() &&;

  struct Deflater;

 private:
  explicit SegmentWriter(std::unique_ptr<Deflater> deflater);
  std::unique_ptr<Deflater> d_;
  std::string out_;
  TextChecksum text_;
};

// The fixed gzip header: deflate, no name or time stamp, Unix.
inline constexpr std::string_view kGzipHeader{"\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10};

// What ends a gzip member whose segments hold a text of that checksum: an
// empty final block, then the text's CRC-32 and length.
std::string GzipTrailer(const TextChecksum& text);

}  // namespace mirebeck::prom
