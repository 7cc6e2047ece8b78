/*
 * Splits, trims, lowers and converts host text without keeping state between calls, apart from one
 * locale created on first use. Trimming and splitting walk forward rune by rune with the same
 * white-space test and return views into the caller's text, which must outlive them. Lowering
 * builds a new string. The number parsers check the characters first and leave the conversion and
 * the range check to from_chars.
 */
#include "metrics/kernel_text.h"

#include <locale.h>

#include <charconv>
#include <cwctype>
#include <system_error>

#include <fmt/format.h>

#include "utils/quote.h"
#include "utils/utf8.h"

namespace mirebeck::metrics::kernel {

namespace {

// Size of the rune at s[i] when it is white space, else 0.
std::size_t spaceAt(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  // ASCII is settled without decoding; the range from tab to carriage return also covers line
  // feed, vertical tab and form feed.
  if (c < 0x80) {
    return (c == ' ' || (c >= '\t' && c <= '\r')) ? 1 : 0;
  }
  const utils::DecodedRune d = utils::DecodeRune(s, i);
  if (d.rune == utils::kRuneError && d.size == 1) return 0;
  return utils::IsSpaceRune(d.rune) ? d.size : 0;
}

std::size_t runeSize(std::string_view s, std::size_t i) {
  if (static_cast<unsigned char>(s[i]) < 0x80) return 1;
  return utils::DecodeRune(s, i).size;
}

// The locale whose case tables cover all of Unicode; created once and kept
// for the whole process. Null when the C library has none, and then only
// ASCII letters are lowered.
locale_t unicodeLocale() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

Error syntaxError(std::string_view s) {
  return Error::New(fmt::format("parsing {}: invalid syntax", utils::Quote(s)));
}

Error rangeError(std::string_view s) {
  return Error::New(fmt::format("parsing {}: value out of range", utils::Quote(s)));
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const std::size_t n = spaceAt(s, begin);
    if (n == 0) break;
    begin += n;
  }
  // A single forward pass finds the end: it moves only past non-space runes, so inner blanks are
  // kept and trailing ones are not. For "a b  " it stops at 3. If all is white space, it stays at
  // begin and the result is empty.
  std::size_t end = begin;
  std::size_t i = begin;
  while (i < s.size()) {
    const std::size_t n = spaceAt(s, i);
    if (n > 0) {
      i += n;
      continue;
    }
    i += runeSize(s, i);
    end = i;
  }
  return s.substr(begin, end - begin);
}

std::vector<std::string_view> SplitFields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size()) {
      const std::size_t n = spaceAt(s, i);
      if (n == 0) break;
      i += n;
    }
    // Trailing white space ends here; without this check an empty last field would be added.
    if (i >= s.size()) break;
    const std::size_t start = i;
    while (i < s.size() && spaceAt(s, i) == 0) i += runeSize(s, i);
    out.push_back(s.substr(start, i - start));
  }
  return out;
}

std::string LowerUnicode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c));
      ++i;
      continue;
    }
    const utils::DecodedRune d = utils::DecodeRune(s, i);
    char32_t r = d.rune;
    // A byte that does not decode skips the case table and is appended as U+FFFD, so the result
    // can be longer than the input.
    if (r != utils::kRuneError) {
      if (locale_t loc = unicodeLocale(); loc != nullptr) {
        const wint_t lowered = towlower_l(static_cast<wint_t>(r), loc);
        // A result beyond the last Unicode code point is not a character, so the rune is then kept
        // as it was.
        if (lowered <= 0x10FFFF) r = static_cast<char32_t>(lowered);
      }
    }
    utils::AppendRune(out, r);
    i += d.size == 0 ? 1 : d.size;
  }
  return out;
}

Result<std::uint64_t> ParseUint64(std::string_view s, int base) {
  if (s.empty()) return syntaxError(s);
  // Checking every character first makes malformed text a syntax error even when its leading
  // digits alone would overflow, as in "99999999999999999999x".
  for (char c : s) {
    const bool digit = (c >= '0' && c <= '9');
    const bool hex = base == 16 && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
    if (!digit && !hex) return syntaxError(s);
  }
  std::uint64_t v = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (ec == std::errc::result_out_of_range) return rangeError(s);
  if (ec != std::errc() || ptr != s.data() + s.size()) return syntaxError(s);
  return v;
}

Result<std::int64_t> ParseInt64(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return syntaxError(s);
  // This also refuses "+-5": once the plus is skipped, from_chars alone would accept the rest as
  // -5.
  for (char c : digits) {
    if (c < '0' || c > '9') return syntaxError(s);
  }
  // from_chars takes a leading "-" but not a "+".
  const char* first = s.front() == '+' ? s.data() + 1 : s.data();
  std::int64_t v = 0;
  const auto [ptr, ec] = std::from_chars(first, s.data() + s.size(), v, 10);
  if (ec == std::errc::result_out_of_range) return rangeError(s);
  if (ec != std::errc() || ptr != s.data() + s.size()) return syntaxError(s);
  return v;
}

}  // namespace mirebeck::metrics::kernel
