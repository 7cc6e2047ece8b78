// Checked conversions of host text to integers, and the conventional texts of
// a failed conversion: `parsing "x": invalid syntax` and
// `parsing "x": value out of range` (the text quoted as by Quote).
#pragma once

#include <cstdint>
#include <string_view>

#include "utils/result.h"

namespace mirebeck::utils {

Error NumberSyntaxError(std::string_view text);
Error NumberRangeError(std::string_view text);

// An unsigned integer in the given base (10 or 16): digits only, no sign, no
// prefix, no blanks, within 64 bits.
Result<std::uint64_t> ParseUint64(std::string_view s, int base);

// A signed decimal integer with an optional "+" or "-", within 64 bits.
Result<std::int64_t> ParseInt64(std::string_view s);

}  // namespace mirebeck::utils
