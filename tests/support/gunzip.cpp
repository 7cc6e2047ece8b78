/*
 * Decodes a gzip member in one call into a buffer that starts at 1 MiB or eight times the input,
 * whichever is larger, and doubles while the text does not fit.
 */
#include "support/gunzip.h"

#include <libdeflate.h>

#include <gtest/gtest.h>

#include <memory>

namespace mirebeck::testing {

std::string Gunzip(std::string_view in) {
  std::unique_ptr<libdeflate_decompressor, decltype(&libdeflate_free_decompressor)> d(libdeflate_alloc_decompressor(),
                                                                                      &libdeflate_free_decompressor);
  // Grown until the text fits; answers in tests stay far below the cap.
  constexpr std::size_t kMaxText = 256 << 20;
  std::string out(std::max<std::size_t>(1 << 20, in.size() * 8), '\0');
  for (;;) {
    std::size_t used = 0;
    std::size_t n = 0;
    const auto r = libdeflate_gzip_decompress_ex(d.get(), in.data(), in.size(), out.data(), out.size(), &used, &n);
    // Each retry decodes from the start. From 1 MiB, eight doublings reach the 256 MiB cap, and
    // lack of space there falls through to the failing expectation.
    if (r == LIBDEFLATE_INSUFFICIENT_SPACE && out.size() < kMaxText) {
      out.resize(out.size() * 2);
      continue;
    }
    EXPECT_EQ(r, LIBDEFLATE_SUCCESS);
    EXPECT_EQ(used, in.size()) << "data after the first gzip member";
    out.resize(r == LIBDEFLATE_SUCCESS ? n : 0);
    return out;
  }
}

}  // namespace mirebeck::testing
