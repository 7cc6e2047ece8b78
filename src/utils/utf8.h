// UTF-8 decoding and the rune classes the quoting rules need.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace mirebeck::utils {

inline constexpr char32_t kRuneError = 0xFFFD;

struct DecodedRune {
  char32_t rune;     // kRuneError for an invalid sequence
  std::size_t size;  // bytes consumed; 1 for an invalid sequence, 0 at the end
};

// Decodes the rune at s[pos]. Overlong forms, surrogates and values above
// U+10FFFF are invalid and consume one byte.
DecodedRune DecodeRune(std::string_view s, std::size_t pos);

// Decodes the rune that ends s: {kRuneError, 1} when s ends in a byte that
// does not close a valid sequence, {kRuneError, 0} for an empty s.
DecodedRune DecodeLastRune(std::string_view s);

bool IsValidUtf8(std::string_view s);

// The text with every byte that is not part of a valid sequence replaced by
// U+FFFD, so it can be carried where valid UTF-8 is required.
std::string ValidUtf8(std::string_view s);

// Appends the UTF-8 encoding of r (kRuneError for an invalid value).
void AppendRune(std::string& out, char32_t r);

// Unicode white space (tab, line feed, vertical tab, form feed, carriage
// return, space, U+0085, U+00A0 and the Zs/Zl/Zp separators).
bool IsSpaceRune(char32_t r);

// A printable rune: letters, marks, numbers, punctuation, symbols and the
// ASCII space; control, format, other separators, private use, surrogates and
// non-characters are not printable.
bool IsPrintRune(char32_t r);

}  // namespace mirebeck::utils
