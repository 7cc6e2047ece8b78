// Text helpers for host input of the OS release and SELinux collectors.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "utils/result.h"

namespace mirebeck::metrics::hostid {

// The text without leading and trailing Unicode white space; bytes that are
// not valid UTF-8 are not white space.
std::string_view TrimSpace(std::string_view s);

// True when the Unicode lower case of text is word (which is lower-case
// ASCII). Besides the ASCII letters, U+0130 lowers to "i" and the Kelvin sign
// U+212A to "k"; no other rune lowers to ASCII.
bool LowerEquals(std::string_view text, std::string_view word);

// A decimal integer with an optional "+" or "-" sign, within 64 bits. Errors
// read `parsing "x": invalid syntax` or `parsing "x": value out of range`.
Result<std::int64_t> ParseDecimal(std::string_view s);

// The text with every byte sequence that is not valid UTF-8 replaced by
// U+FFFD, so it can be carried as a label value.
std::string ValidUtf8(std::string_view s);

}  // namespace mirebeck::metrics::hostid
