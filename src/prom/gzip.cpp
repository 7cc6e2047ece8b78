#include "prom/gzip.h"

#include <zlib.h>

#include <algorithm>

namespace mirebeck::prom {

namespace {

// Level 1 keeps compression well within a scrape's time budget; the text
// format's repetitive lines still shrink about tenfold.
constexpr int kLevel = 1;

// zlib counts input and output in 32 bits: larger texts go in parts.
constexpr std::size_t kZlibPart = std::size_t{1} << 30;

// An empty final block with fixed codes: the end of every deflate stream
// made of segments.
constexpr std::string_view kFinalBlock{"\x03\x00", 2};

void appendLE32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

}  // namespace

TextChecksum TextChecksum::Of(std::string_view text) {
  uLong crc = crc32(0L, Z_NULL, 0);
  for (std::size_t off = 0; off < text.size(); off += kZlibPart) {
    const std::string_view part = text.substr(off, kZlibPart);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(part.data()), static_cast<uInt>(part.size()));
  }
  return {static_cast<std::uint32_t>(crc), text.size()};
}

TextChecksum TextChecksum::Then(const TextChecksum& next) const {
  const uLong combined = crc32_combine(crc, next.crc, static_cast<z_off_t>(next.length));
  return {static_cast<std::uint32_t>(combined), length + next.length};
}

// A raw deflate stream (no zlib or gzip framing) at kLevel.
struct SegmentWriter::Deflater {
  z_stream z{};
  bool ready = false;
  ~Deflater() {
    if (ready) deflateEnd(&z);
  }
};

namespace {

using Deflater = SegmentWriter::Deflater;

// Setting up a compressor allocates about 300 KiB; each thread keeps one
// for the next segment it compresses.
std::unique_ptr<Deflater>& keptDeflater() {
  thread_local std::unique_ptr<Deflater> kept;
  return kept;
}

Result<std::unique_ptr<Deflater>> takeDeflater() {
  std::unique_ptr<Deflater> d = std::move(keptDeflater());
  if (d && deflateReset(&d->z) == Z_OK) return d;
  d = std::make_unique<Deflater>();
  if (deflateInit2(&d->z, kLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Error::New("gzip: cannot allocate a compressor");
  }
  d->ready = true;
  return d;
}

// Runs deflate over `in` with the flush mode, appending all output.
Status deflateInto(z_stream& z, std::string_view in, int flush, std::string& out) {
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  for (;;) {
    const std::size_t used = out.size();
    const std::size_t room = std::min<std::size_t>(deflateBound(&z, z.avail_in) + 64, kZlibPart);
    out.resize(used + room);
    z.next_out = reinterpret_cast<Bytef*>(out.data() + used);
    z.avail_out = static_cast<uInt>(room);
    const int rc = deflate(&z, flush);
    out.resize(used + room - z.avail_out);
    if (rc == Z_STREAM_ERROR) return Error::New("gzip: compression failed");
    if (z.avail_in == 0 && z.avail_out != 0) return Status::Ok();
  }
}

}  // namespace

Result<SegmentWriter> SegmentWriter::New() {
  auto d = takeDeflater();
  if (!d.ok()) return d.error();
  return SegmentWriter(std::move(*d));
}

SegmentWriter::SegmentWriter(std::unique_ptr<Deflater> deflater) : d_(std::move(deflater)) {}
SegmentWriter::SegmentWriter(SegmentWriter&&) noexcept = default;
SegmentWriter& SegmentWriter::operator=(SegmentWriter&&) noexcept = default;

SegmentWriter::~SegmentWriter() {
  if (d_ && !keptDeflater()) keptDeflater() = std::move(d_);
}

Status SegmentWriter::Write(std::string_view text) {
  if (!d_) return Error::New("gzip: segment already finished");
  for (std::size_t off = 0; off < text.size(); off += kZlibPart) {
    if (Status st = deflateInto(d_->z, text.substr(off, kZlibPart), Z_NO_FLUSH, out_); !st.ok()) return st;
  }
  text_ = text_.Then(TextChecksum::Of(text));
  return Status::Ok();
}

Result<DeflateSegment> SegmentWriter::Finish() && {
  if (!d_) return Error::New("gzip: segment already finished");
  // Every segment starts from a fresh compressor, so nothing refers to
  // earlier data; a sync flush ends the blocks on a byte boundary, not final.
  if (text_.length != 0) {
    if (Status st = deflateInto(d_->z, {}, Z_SYNC_FLUSH, out_); !st.ok()) return st.error();
  }
  out_.shrink_to_fit();
  return DeflateSegment(ByteSlice(std::move(out_)), text_);
}

Result<DeflateSegment> DeflateSegment::Compress(std::string_view text) {
  auto writer = SegmentWriter::New();
  if (!writer.ok()) return writer.error();
  if (Status st = writer->Write(text); !st.ok()) return st.error();
  return std::move(*writer).Finish();
}

std::string GzipTrailer(const TextChecksum& text) {
  std::string out(kFinalBlock);
  appendLE32(out, text.crc);
  appendLE32(out, static_cast<std::uint32_t>(text.length & 0xffffffffU));
  return out;
}

}  // namespace mirebeck::prom
