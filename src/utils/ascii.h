// ASCII character classes for protocol text (URIs, header fields, "inf", "nan"):
// locale-free, unlike <cctype>, and defined for every char value.
#pragma once

#include <string_view>

namespace mirebeck::utils {

constexpr bool IsAsciiAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
constexpr bool IsAsciiDigit(char c) {
  return c >= '0' && c <= '9';
}
// The value of a hexadecimal digit in either case, or -1 for any other byte.
constexpr int HexDigitValue(char c) {
  if (IsAsciiDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
constexpr bool IsHexDigit(char c) {
  return HexDigitValue(c) >= 0;
}

// Comparison where ASCII letters match in either case and every other byte exactly.
bool EqualFoldAscii(std::string_view a, std::string_view b);

}  // namespace mirebeck::utils
