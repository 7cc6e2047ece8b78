/*
 * Converts between UTF-8 bytes and code points and sorts code points into classes. DecodeRune
 * holds the validity rules, and the backward decoder, the validator and the repairing copy all
 * build on it. A bad byte consumes exactly one byte, so the scanning loops always move on and pick
 * up again at the next possible start.
 */
#include "utils/utf8.h"

namespace mirebeck::utils {

DecodedRune DecodeRune(std::string_view s, std::size_t pos) {
  if (pos >= s.size()) return {kRuneError, 0};
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t need;
  char32_t r;
  char32_t min;
  // C0 and C1 could only start overlong forms, and F5 and above would pass U+10FFFF, so these fall
  // through to the error case with stray continuation bytes.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    r = b0 & 0x1F;
    min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    r = b0 & 0x0F;
    min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    r = b0 & 0x07;
    min = 0x10000;
  } else {
    return {kRuneError, 1};
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (pos + k >= s.size()) return {kRuneError, 1};
    const auto b = static_cast<unsigned char>(s[pos + k]);
    if ((b & 0xC0) != 0x80) return {kRuneError, 1};
    // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC, with size
    // 3.
    r = (r << 6) | (b & 0x3F);
  }
  // The lead byte alone does not rule out every bad value: E0 80 80 decodes to 0, below min 0x800,
  // and ED A0 80 to the surrogate 0xD800.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {kRuneError, 1};
  return {r, need + 1};
}

DecodedRune DecodeLastRune(std::string_view s) {
  const std::size_t end = s.size();
  if (end == 0) return {kRuneError, 0};
  // A rune starts at most three continuation bytes before the end.
  const std::size_t lim = end >= 4 ? end - 4 : 0;
  std::size_t start = end - 1;
  while (start > lim && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  const DecodedRune d = DecodeRune(s, start);
  // The rune must end exactly at the end of s. For "A" followed by 0x80 the scan stops at "A",
  // whose size 1 does not reach 2, so the last byte is the error.
  if (start + d.size != end) return {kRuneError, 1};
  return d;
}

bool IsValidUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    DecodedRune d = DecodeRune(s, i);
    // A genuine U+FFFD in the text has size 3, so the size tells it from a failed decode.
    if (d.rune == kRuneError && d.size == 1) return false;
    i += d.size;
  }
  return true;
}

std::string ValidUtf8(std::string_view s) {
  if (IsValidUtf8(s)) return std::string(s);
  std::string out;
  // Each bad byte grows from one byte to three, so the 8 spare bytes cover four of them before the
  // string may have to grow.
  out.reserve(s.size() + 8);
  std::size_t i = 0;
  while (i < s.size()) {
    const DecodedRune d = DecodeRune(s, i);
    AppendRune(out, d.rune);
    i += d.size;
  }
  return out;
}

void AppendRune(std::string& out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    // U+00E9 becomes C3 A9: 0xC0 | 3, then 0x80 | 0x29.
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool IsSpaceRune(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return r >= 0x2000 && r <= 0x200A;
  }
}

bool IsPrintRune(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r >= 0x80 && r <= 0x9F) return false;  // C1 controls
  if (r != ' ' && IsSpaceRune(r)) return false;
  if (r >= 0xD800 && r <= 0xDFFF) return false;  // surrogates
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  if (r >= 0xF0000) return false;                // supplementary private use
  // Matches the last two code points of every plane, such as U+FFFE and U+1FFFF.
  if ((r & 0xFFFE) == 0xFFFE) return false;      // non-characters
  if (r >= 0xFDD0 && r <= 0xFDEF) return false;
  switch (r) {  // format characters (Cf)
    case 0xAD:
    case 0x61C:
    case 0x6DD:
    case 0x70F:
    case 0x180E:
    case 0xFEFF: return false;
    default: break;
  }
  if (r >= 0x600 && r <= 0x605) return false;
  if (r >= 0x200B && r <= 0x200F) return false;
  if (r >= 0x202A && r <= 0x202E) return false;
  if (r >= 0x2060 && r <= 0x206F) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  if (r >= 0xE0000 && r <= 0xE007F) return false;
  return true;
}

}  // namespace mirebeck::utils
