/*
 * Trims, compares and converts raw host text, decoding it rune by rune where Unicode matters. The
 * functions keep no state between calls; both ends of the trimming share one white-space test.
 * Bytes that do not decode match neither white space nor a word, and ValidUtf8 replaces them.
 */
#include "metrics/hostid_text.h"

#include <fmt/format.h>

#include <limits>

#include "utils/quote.h"
#include "utils/utf8.h"

namespace mirebeck::metrics::hostid {

namespace {

bool isSpaceAt(std::string_view s, std::size_t pos, std::size_t& size) {
  const utils::DecodedRune d = utils::DecodeRune(s, pos);
  size = d.size;
  if (d.rune == utils::kRuneError && d.size <= 1) return false;
  return utils::IsSpaceRune(d.rune);
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  std::size_t size = 0;
  while (!s.empty() && isSpaceAt(s, 0, size)) s.remove_prefix(size);
  while (!s.empty()) {
    // The last rune starts at most three continuation bytes before the end.
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    // The rune must end exactly where the text ends. In " \x80" the backward scan lands on the
    // space, whose size 1 falls short of the length 2, so the stray byte stays.
    if (!isSpaceAt(s, start, size) || start + size != s.size()) break;
    s.remove_suffix(size);
  }
  return s;
}

bool LowerEquals(std::string_view text, std::string_view word) {
  std::size_t i = 0;
  for (const char want : word) {
    if (i >= text.size()) return false;
    const utils::DecodedRune d = utils::DecodeRune(text, i);
    char32_t r = d.rune;
    if (d.rune == utils::kRuneError && d.size == 1) return false;
    if (r >= 'A' && r <= 'Z') {
      r = r - 'A' + 'a';
    } else if (r == 0x130) {
      r = 'i';
    } else if (r == 0x212A) {
      r = 'k';
    }
    if (r != static_cast<unsigned char>(want)) return false;
    i += d.size;
  }
  // Lengths cannot be compared up front: U+212A takes three bytes but matches the one byte "k".
  return i == text.size();
}

Result<std::int64_t> ParseDecimal(std::string_view s) {
  auto syntax = [&] { return Error::New(fmt::format("parsing {}: invalid syntax", utils::Quote(s))); };
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return syntax();
  // Accumulated as a negative number, whose range is one larger.
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  std::int64_t v = 0;
  bool overflow = false;
  for (const char c : digits) {
    if (c < '0' || c > '9') return syntax();
    const int d = c - '0';
    // Overflow does not end the loop, so a bad character further on is still a syntax error. With
    // v at -922337203685477580, digit 8 reaches kMin exactly; for digit 9 the limit is
    // -922337203685477579, so it overflows.
    if (v < (kMin + d) / 10) {
      overflow = true;
    } else {
      v = v * 10 - d;
    }
  }
  // 9223372036854775808 fits only with a minus sign.
  if (overflow || (!negative && v == kMin)) {
    return Error::New(fmt::format("parsing {}: value out of range", utils::Quote(s)));
  }
  return negative ? v : -v;
}

std::string ValidUtf8(std::string_view s) {
  if (utils::IsValidUtf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  std::size_t i = 0;
  while (i < s.size()) {
    const utils::DecodedRune d = utils::DecodeRune(s, i);
    utils::AppendRune(out, d.rune);
    i += d.size;
  }
  return out;
}

}  // namespace mirebeck::metrics::hostid
