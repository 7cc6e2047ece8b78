#include "prom/gzip.h"

#include <libdeflate.h>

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

}  // namespace mirebeck::prom
