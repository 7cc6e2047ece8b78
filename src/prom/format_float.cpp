/*
 * Writes numbers into a caller's buffer without a terminating null, trying fixed spellings first,
 * then whole numbers, then the general conversion.
 */
#include "prom/format_float.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace mirebeck::prom {

namespace {
std::size_t copy(const char* text, std::size_t n, char* buf) {
  std::memcpy(buf, text, n);
  return n;
}
}  // namespace

std::size_t FormatFloat(double v, char* buf) {
  if (v == 1) return copy("1", 1, buf);
  // Negative zero compares equal to zero and is written without its sign.
  if (v == 0) return copy("0", 1, buf);
  if (v == -1) return copy("-1", 2, buf);
  if (std::isnan(v)) return copy("NaN", 3, buf);
  if (std::isinf(v)) return v > 0 ? copy("+Inf", 4, buf) : copy("-Inf", 4, buf);
  // Integers below 1e6 are written plainly by the general layout too; the
  // integer conversion is several times cheaper.
  if (v > -1e6 && v < 1e6) {
    // The range check keeps this cast defined. 42.0 survives the round trip and is written as 42;
    // 2.5 becomes 2, differs, and falls through.
    const auto i = static_cast<std::int64_t>(v);
    if (static_cast<double>(i) == v) return std::to_chars(buf, buf + kMaxNumberChars, i).ptr - buf;
  }
  return std::to_chars(buf, buf + kMaxNumberChars, v, std::chars_format::general).ptr - buf;
}

std::size_t FormatUint(std::uint64_t v, char* buf) {
  return std::to_chars(buf, buf + kMaxNumberChars, v).ptr - buf;
}

std::string FloatString(double v) {
  char buf[kMaxNumberChars];
  // The returned length bounds the string.
  return std::string(buf, FormatFloat(v, buf));
}

}  // namespace mirebeck::prom
