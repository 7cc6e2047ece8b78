/*
 * Turns text into 64-bit integers, or into an error that quotes the text. Both parsers check the
 * characters themselves before std::from_chars converts them, so "99999999999999999999x" is a
 * syntax error, although its digits alone would be out of range.
 */
#include "utils/number.h"

#include <charconv>
#include <system_error>

#include <fmt/format.h>

#include "utils/quote.h"

namespace mirebeck::utils {

Error NumberSyntaxError(std::string_view text) {
  return Error::New(fmt::format("parsing {}: invalid syntax", Quote(text)));
}

Error NumberRangeError(std::string_view text) {
  return Error::New(fmt::format("parsing {}: value out of range", Quote(text)));
}

Result<std::uint64_t> ParseUint64(std::string_view s, int base) {
  if (s.empty()) return NumberSyntaxError(s);
  for (char c : s) {
    const bool digit = (c >= '0' && c <= '9');
    // Only base 16 admits letters: "ff" gives 255 there and a syntax error in base 10.
    const bool hex = base == 16 && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
    if (!digit && !hex) return NumberSyntaxError(s);
  }
  std::uint64_t v = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  // 18446744073709551616, one above the largest 64-bit value, ends here.
  if (ec == std::errc::result_out_of_range) return NumberRangeError(s);
  if (ec != std::errc() || ptr != s.data() + s.size()) return NumberSyntaxError(s);
  return v;
}

Result<std::int64_t> ParseInt64(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return NumberSyntaxError(s);
  // One sign is already removed, so a second is refused here; without this check "+-5" would reach
  // from_chars as "-5" and pass.
  for (char c : digits) {
    if (c < '0' || c > '9') return NumberSyntaxError(s);
  }
  // from_chars takes a leading "-" but not a "+".
  const char* first = s.front() == '+' ? s.data() + 1 : s.data();
  std::int64_t v = 0;
  const auto [ptr, ec] = std::from_chars(first, s.data() + s.size(), v, 10);
  if (ec == std::errc::result_out_of_range) return NumberRangeError(s);
  if (ec != std::errc() || ptr != s.data() + s.size()) return NumberSyntaxError(s);
  return v;
}

}  // namespace mirebeck::utils
