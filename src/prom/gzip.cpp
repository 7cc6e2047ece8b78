#include "prom/gzip.h"

#include <libdeflate.h>
#include <zlib.h>

#include <memory>

namespace mirebeck::prom {

namespace {

// Level 1 keeps compression well within a scrape's time budget; the text
// format's repetitive lines still shrink about tenfold.
constexpr int kLevel = 1;

struct CompressorFree {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

libdeflate_compressor* threadCompressor() {
  thread_local std::unique_ptr<libdeflate_compressor, CompressorFree> compressor(libdeflate_alloc_compressor(kLevel));
  return compressor.get();
}

// The fixed gzip header: deflate, no name or time stamp, Unix.
constexpr unsigned char kGzipHeader[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3};

void appendLE32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

std::uint32_t crcOf(std::uint32_t crc, std::string_view text) {
  return static_cast<std::uint32_t>(libdeflate_crc32(crc, text.data(), text.size()));
}

}  // namespace

Result<std::string> Gzip(std::string_view in) {
  libdeflate_compressor* c = threadCompressor();
  if (c == nullptr) return Error::New("gzip: cannot allocate a compressor");
  std::string out;
  out.resize(libdeflate_gzip_compress_bound(c, in.size()));
  const std::size_t n = libdeflate_gzip_compress(c, in.data(), in.size(), out.data(), out.size());
  if (n == 0) return Error::New("gzip: compression failed");
  out.resize(n);
  return out;
}

// A raw deflate stream (zlib) and the CRC-32 and length of its text.
struct GzipStream::State {
  z_stream z{};
  bool ready = false;
  bool headerWritten = false;
  // Text has been compressed since the stream last ended on a byte boundary
  // with its history cleared.
  bool dirty = false;
  std::uint32_t crc = 0;
  std::uint64_t length = 0;

  ~State() {
    if (ready) deflateEnd(&z);
  }

  Status init() {
    // Raw deflate (negative window bits): the gzip framing is written here.
    if (deflateInit2(&z, kLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      return Error::New("gzip: cannot allocate a compressor");
    }
    ready = true;
    return Status::Ok();
  }

  // Runs deflate over `in` with the flush mode, appending all output.
  Status run(std::string_view in, int flush, std::string& out) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    for (;;) {
      const std::size_t used = out.size();
      const std::size_t room = deflateBound(&z, z.avail_in) + 64;
      out.resize(used + room);
      z.next_out = reinterpret_cast<Bytef*>(out.data() + used);
      z.avail_out = static_cast<uInt>(room);
      const int rc = deflate(&z, flush);
      out.resize(used + room - z.avail_out);
      if (rc == Z_STREAM_ERROR) return Error::New("gzip: compression failed");
      if (z.avail_in == 0 && z.avail_out != 0) break;
      if (rc == Z_STREAM_END) break;
    }
    return Status::Ok();
  }

  Status write(std::string_view text, std::string& out) {
    if (text.empty()) return Status::Ok();
    // zlib counts input in 32 bits: feed large texts in pieces.
    constexpr std::size_t kPiece = std::size_t{1} << 30;
    for (std::size_t off = 0; off < text.size(); off += kPiece) {
      const std::string_view piece = text.substr(off, kPiece);
      if (Status st = run(piece, Z_NO_FLUSH, out); !st.ok()) return st;
    }
    crc = crcOf(crc, text);
    length += text.size();
    if (!text.empty()) dirty = true;
    return Status::Ok();
  }

  // Ends the compressed data on a byte boundary with no reference to what
  // came before (an empty stored block), so independent data can follow.
  Status fullFlush(std::string& out) {
    if (!dirty) return Status::Ok();
    dirty = false;
    return run({}, Z_FULL_FLUSH, out);
  }
};

Result<std::unique_ptr<GzipStream>> GzipStream::New() {
  auto state = std::make_unique<State>();
  if (Status st = state->init(); !st.ok()) return st.error();
  return std::unique_ptr<GzipStream>(new GzipStream(std::move(state)));
}

GzipStream::GzipStream(std::unique_ptr<State> state) : s_(std::move(state)) {}
GzipStream::~GzipStream() = default;

Status GzipStream::Write(std::string_view text, std::string& out) {
  if (!s_->headerWritten) {
    out.append(reinterpret_cast<const char*>(kGzipHeader), sizeof kGzipHeader);
    s_->headerWritten = true;
  }
  return s_->write(text, out);
}

Status GzipStream::StartSplice(const DeflateSegment& segment, std::string& out) {
  if (Status st = Write({}, out); !st.ok()) return st;
  if (Status st = s_->fullFlush(out); !st.ok()) return st;
  s_->crc = static_cast<std::uint32_t>(
      crc32_combine(s_->crc, segment.crc, static_cast<z_off_t>(segment.length)));
  s_->length += segment.length;
  return Status::Ok();
}

Status GzipStream::Finish(std::string& out) {
  if (Status st = Write({}, out); !st.ok()) return st;
  if (Status st = s_->run({}, Z_FINISH, out); !st.ok()) return st;
  appendLE32(out, s_->crc);
  appendLE32(out, static_cast<std::uint32_t>(s_->length & 0xffffffffU));
  return Status::Ok();
}

Result<std::unique_ptr<SegmentWriter>> SegmentWriter::New() {
  auto state = std::make_unique<GzipStream::State>();
  if (Status st = state->init(); !st.ok()) return st.error();
  return std::unique_ptr<SegmentWriter>(new SegmentWriter(std::move(state)));
}

SegmentWriter::SegmentWriter(std::unique_ptr<GzipStream::State> state) : s_(std::move(state)) {}
SegmentWriter::~SegmentWriter() = default;

Status SegmentWriter::Write(std::string_view text) { return s_->write(text, segment_.bytes); }

Result<DeflateSegment> SegmentWriter::Finish() {
  if (Status st = s_->fullFlush(segment_.bytes); !st.ok()) return st.error();
  segment_.crc = s_->crc;
  segment_.length = s_->length;
  segment_.bytes.shrink_to_fit();
  return std::move(segment_);
}

}  // namespace mirebeck::prom
