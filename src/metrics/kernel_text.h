// Text helpers for the kernel statistics collectors: Unicode white-space
// fields and trimming, Unicode lower case, and checked number conversions of
// host text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "utils/result.h"

namespace mirebeck::metrics::kernel {

// The text without leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);

// The maximal runs of characters that are not Unicode white space. Bytes that
// are not valid UTF-8 count as non-space.
std::vector<std::string_view> SplitFields(std::string_view s);

// Unicode simple lower case of every rune; bytes that are not valid UTF-8
// become U+FFFD.
std::string LowerUnicode(std::string_view s);

// An unsigned integer in the given base (10 or 16): digits only, no sign, no
// prefix, no blanks, within 64 bits. Errors read `parsing "x": invalid syntax`
// or `parsing "x": value out of range`.
Result<std::uint64_t> ParseUint64(std::string_view s, int base);

// A signed decimal integer with an optional "+" or "-", within 64 bits.
Result<std::int64_t> ParseInt64(std::string_view s);

}  // namespace mirebeck::metrics::kernel
