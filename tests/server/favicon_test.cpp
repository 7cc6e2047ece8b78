/*
 * Checks the icon bytes of FaviconBytes field by field, then as a picture, and last as an HTTP
 * answer. The first two tests read at fixed offsets: 22 bytes of directory, a 40-byte bitmap
 * header, 32 * 32 four-byte pixels and a one-bit mask. Both assert the total size first, because
 * the reads after it have no bounds check of their own.
 */
#include "server/favicon.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace mirebeck::server {
namespace {

// Reads a little-endian number by starting at its last byte and shifting towards the first. The
// image size 4264 is stored as A8 10 00 00, so v goes 0, 0, 0x10, 0x10A8. The cast matters where
// char is signed: A8 would otherwise widen to a negative number and set the upper bits.
std::uint32_t Le(std::string_view b, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
  return v;
}

TEST(FaviconTest, IsOne32By32ImageWith32BitsPerPixel) {
  const std::string_view ico = FaviconBytes();
  // 22 + 40 + 4096 pixel bytes + 128 mask bytes.
  ASSERT_EQ(ico.size(), 4286u);
  struct Field {
    const char* name;
    std::size_t at;
    int bytes;
    std::uint32_t want;
  };
  const Field fields[] = {
      {"reserved", 0, 2, 0},         {"type icon", 2, 2, 1},
      {"image count", 4, 2, 1},      {"width", 6, 1, 32},
      {"height", 7, 1, 32},          {"palette colours", 8, 1, 0},
      {"entry reserved", 9, 1, 0},   {"planes", 10, 2, 1},
      {"bits per pixel", 12, 2, 32}, {"image bytes", 14, 4, 4264},
      {"image offset", 18, 4, 22},   {"bitmap header size", 22, 4, 40},
      {"bitmap width", 26, 4, 32},   {"bitmap height (colour + mask)", 30, 4, 64},
      {"bitmap planes", 34, 2, 1},   {"bitmap bits", 36, 2, 32},
      {"compression", 38, 4, 0},
  };
  for (const Field& f : fields) EXPECT_EQ(Le(ico, f.at, f.bytes), f.want) << f.name;
}

TEST(FaviconTest, MaskMarksExactlyTheTransparentPixels) {
  const std::string_view ico = FaviconBytes();
  ASSERT_EQ(ico.size(), 4286u);
  constexpr std::size_t kPixels = 22 + 40;
  constexpr std::size_t kMask = kPixels + 32 * 32 * 4;
  int transparent = 0;
  int opaque = 0;
  for (std::size_t row = 0; row < 32; ++row) {
    for (std::size_t x = 0; x < 32; ++x) {
      const auto alpha = static_cast<unsigned char>(ico[kPixels + (row * 32 + x) * 4 + 3]);
      // A mask row takes 4 bytes and its leftmost pixel is the highest bit: x = 10 reads byte 1,
      // shifted right by 5. Pixels and mask store their rows in the same order, so one row index
      // serves both.
      const bool masked = (static_cast<unsigned char>(ico[kMask + row * 4 + x / 8]) >> (7 - x % 8)) & 1;
      EXPECT_EQ(masked, alpha == 0) << "row " << row << " column " << x;
      // Partly transparent pixels count on neither side, yet their mask bit must still be 0.
      transparent += alpha == 0;
      opaque += alpha == 255;
    }
  }
  // Rounded corners around an opaque picture.
  EXPECT_GT(transparent, 0);
  EXPECT_GT(opaque, 32 * 32 / 2);
}

TEST(FaviconTest, ServedAsIconForAnyMethod) {
  const favicon icon = NewFavicon(FaviconBytes());
  for (const char* method : {"GET", "HEAD", "POST", "DELETE"}) {
    SCOPED_TRACE(method);
    http::HttpRequest req;
    req.method = method;
    req.path = "/favicon.ico";
    http::ResponseWriter w;
    icon.ServeHTTP(req, w);
    EXPECT_EQ(w.StatusCode(), 200);
    EXPECT_EQ(w.HeaderFields().Get("Content-Type"), "image/x-icon");
    EXPECT_EQ(w.Body(), FaviconBytes());
  }
}

}  // namespace
}  // namespace mirebeck::server
