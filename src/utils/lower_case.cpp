#include "utils/lower_case.h"

#include <locale.h>

#include <cwctype>

#include "utils/utf8.h"

namespace mirebeck::utils {

namespace {

// The locale whose case tables cover all of Unicode; created once and kept
// for the whole process. Null when the C library has none, and then only
// ASCII letters are lowered.
locale_t unicodeLocale() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

}  // namespace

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
    const DecodedRune d = DecodeRune(s, i);
    char32_t r = d.rune;
    if (r != kRuneError) {
      if (locale_t loc = unicodeLocale(); loc != nullptr) {
        const wint_t lowered = towlower_l(static_cast<wint_t>(r), loc);
        if (lowered <= 0x10FFFF) r = static_cast<char32_t>(lowered);
      }
    }
    AppendRune(out, r);
    i += d.size == 0 ? 1 : d.size;
  }
  return out;
}

bool LowerEquals(std::string_view text, std::string_view word) {
  std::size_t i = 0;
  for (const char want : word) {
    if (i >= text.size()) return false;
    const DecodedRune d = DecodeRune(text, i);
    char32_t r = d.rune;
    if (d.rune == kRuneError && d.size == 1) return false;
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
  return i == text.size();
}

}  // namespace mirebeck::utils
