/*
 * Scans UTF-8 text one rune at a time and returns views into the caller's text, so nothing is
 * copied and each result is valid only as long as that text. Trimming the front and splitting both
 * classify forward through one helper, which also gives the rune's size; trimming the end decodes
 * backwards.
 */
#include "utils/space.h"

#include "utils/utf8.h"

namespace mirebeck::utils {

namespace {

bool isSpace(const DecodedRune& d) {
  return !(d.rune == kRuneError && d.size <= 1) && IsSpaceRune(d.rune);
}

bool isAsciiSpace(unsigned char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// The size of the rune at s[pos], and whether it is white space. ASCII takes
// the short way: host text is mostly ASCII.
bool spaceAt(std::string_view s, std::size_t pos, std::size_t& size) {
  const auto c = static_cast<unsigned char>(s[pos]);
  if (c < 0x80) {
    size = 1;
    return isAsciiSpace(c);
  }
  const DecodedRune d = DecodeRune(s, pos);
  size = d.size;
  return isSpace(d);
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  std::size_t size = 0;
  while (!s.empty() && spaceAt(s, 0, size)) s.remove_prefix(size);
  while (!s.empty()) {
    if (const auto c = static_cast<unsigned char>(s.back()); c < 0x80) {
      if (!isAsciiSpace(c)) break;
      s.remove_suffix(1);
      continue;
    }
    const DecodedRune last = DecodeLastRune(s);
    if (!isSpace(last)) break;
    s.remove_suffix(last.size);
  }
  return s;
}

std::string_view NextField(std::string_view s, std::size_t& pos) {
  std::size_t size = 0;
  while (pos < s.size() && spaceAt(s, pos, size)) pos += size;
  const std::size_t start = pos;
  while (pos < s.size() && !spaceAt(s, pos, size)) pos += size;
  // With no field left start is s.size() and the view is empty, which ends SplitFields. A pos
  // already beyond s.size() makes substr throw.
  return s.substr(start, pos - start);
}

std::vector<std::string_view> SplitFields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  // For " a  b" pos goes 0, 2, 5, and the third call returns empty.
  for (std::string_view f = NextField(s, pos); !f.empty(); f = NextField(s, pos)) out.push_back(f);
  return out;
}

}  // namespace mirebeck::utils
