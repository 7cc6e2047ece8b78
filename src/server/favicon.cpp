#include "server/favicon.h"

#include <array>
#include <cstdint>

namespace mirebeck::server {

namespace {

// The icon is drawn by the compiler: kIcon below is a constant expression,
// so the finished file sits in the program's read-only data.
constexpr int kSide = 32;
constexpr std::size_t kHeaderSize = 6 + 16;
constexpr std::size_t kInfoSize = 40;
constexpr std::size_t kPixelBytes = kSide * kSide * 4;
constexpr std::size_t kMaskRowBytes = 4;  // 32 bits, already a multiple of 4 bytes
constexpr std::size_t kMaskBytes = kSide * kMaskRowBytes;
constexpr std::size_t kImageSize = kInfoSize + kPixelBytes + kMaskBytes;
static_assert(kHeaderSize + kImageSize == kFaviconSize);

using Icon = std::array<char, kFaviconSize>;

struct Rgba {
  int r, g, b, a;
};

constexpr void Put16(Icon& out, std::size_t at, std::uint32_t v) {
  out[at] = static_cast<char>(v & 0xff);
  out[at + 1] = static_cast<char>((v >> 8) & 0xff);
}

constexpr void Put32(Icon& out, std::size_t at, std::uint32_t v) {
  Put16(out, at, v & 0xffff);
  Put16(out, at + 2, v >> 16);
}

// Coverage of pixel (x, y) by the rounded square, 0..16, from 4x4 samples.
// Coordinates are in eighths of a pixel.
constexpr int RoundedSquareCoverage(int x, int y) {
  constexpr int kEdge = kSide * 8;
  constexpr int kRadius = 6 * 8;
  int inside = 0;
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) {
      const int sx = 8 * x + 2 * i + 1;
      const int sy = 8 * y + 2 * j + 1;
      const int cx = sx < kRadius ? kRadius : (sx > kEdge - kRadius ? kEdge - kRadius : sx);
      const int cy = sy < kRadius ? kRadius : (sy > kEdge - kRadius ? kEdge - kRadius : sy);
      const int dx = sx - cx;
      const int dy = sy - cy;
      if (dx * dx + dy * dy <= kRadius * kRadius) ++inside;
    }
  }
  return inside;
}

// The chart: a baseline and three rising bars, in white.
constexpr bool IsChart(int x, int y) {
  if (y >= 25 && y <= 26 && x >= 5 && x <= 26) return true;  // baseline
  struct Bar {
    int left, right, top;
  };
  constexpr Bar kBars[] = {{7, 10, 17}, {14, 17, 11}, {21, 24, 6}};
  for (const Bar& b : kBars) {
    if (x >= b.left && x <= b.right && y >= b.top && y < 25) return true;
  }
  return false;
}

constexpr Rgba PixelAt(int x, int y) {
  const int coverage = RoundedSquareCoverage(x, y);
  if (coverage == 0) return {0, 0, 0, 0};
  const int alpha = coverage * 255 / 16;
  if (IsChart(x, y)) return {255, 255, 255, alpha};
  // Diagonal gradient from #6e7dff (top left) to #00b5e2 (bottom right).
  const int t = x + y;
  constexpr int kSpan = 2 * (kSide - 1);
  return {(0x6e * (kSpan - t) + 0x00 * t) / kSpan, (0x7d * (kSpan - t) + 0xb5 * t) / kSpan,
          (0xff * (kSpan - t) + 0xe2 * t) / kSpan, alpha};
}

constexpr Icon MakeIcon() {
  Icon out{};
  // Icon directory: reserved, type 1 (icon), one image.
  Put16(out, 0, 0);
  Put16(out, 2, 1);
  Put16(out, 4, 1);
  // Its one entry: 32x32, no palette, one plane, 32 bits, size and offset.
  out[6] = kSide;
  out[7] = kSide;
  out[8] = 0;
  out[9] = 0;
  Put16(out, 10, 1);
  Put16(out, 12, 32);
  Put32(out, 14, kImageSize);
  Put32(out, 18, kHeaderSize);
  // Bitmap header: the height counts the colour rows and the mask rows.
  std::size_t at = kHeaderSize;
  Put32(out, at, kInfoSize);
  Put32(out, at + 4, kSide);
  Put32(out, at + 8, 2 * kSide);
  Put16(out, at + 12, 1);
  Put16(out, at + 14, 32);
  Put32(out, at + 16, 0);  // no compression
  Put32(out, at + 20, kPixelBytes + kMaskBytes);
  // Resolution and palette fields stay zero.
  at += kInfoSize;
  const std::size_t maskAt = at + kPixelBytes;
  // Rows are stored bottom-up; the mask marks fully transparent pixels for
  // readers that ignore the alpha channel.
  for (int row = 0; row < kSide; ++row) {
    const int y = kSide - 1 - row;
    for (int x = 0; x < kSide; ++x) {
      const Rgba p = PixelAt(x, y);
      const std::size_t px = at + (static_cast<std::size_t>(row) * kSide + static_cast<std::size_t>(x)) * 4;
      out[px] = static_cast<char>(p.b);
      out[px + 1] = static_cast<char>(p.g);
      out[px + 2] = static_cast<char>(p.r);
      out[px + 3] = static_cast<char>(p.a);
      if (p.a == 0) {
        const std::size_t m = maskAt + static_cast<std::size_t>(row) * kMaskRowBytes + static_cast<std::size_t>(x / 8);
        out[m] = static_cast<char>(out[m] | (0x80 >> (x % 8)));
      }
    }
  }
  return out;
}

constexpr Icon kIcon = MakeIcon();

}  // namespace

std::string_view FaviconBytes() {
  return {kIcon.data(), kIcon.size()};
}

favicon NewFavicon(std::string_view body) {
  return favicon(body);
}

void favicon::ServeHTTP(const http::HttpRequest&, http::ResponseWriter& w) const {
  w.Header().Set("Content-Type", "image/x-icon");
  w.WriteHeader(200);
  (void)w.Write(body_);
}

}  // namespace mirebeck::server
