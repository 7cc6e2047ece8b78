// ParseSize: the size rule of the "max_size" setting ("10MB", "1.5k",
// "10 MiB", "1,000").
#pragma once

#include <cstdint>
#include <string_view>

#include "utils/result.h"

namespace mirebeck::logger {

// A decimal number (commas ignored, optional fraction) and an optional unit:
// b, k/kb (1000), ki/kib (1024), and so on up to e/eb and ei/eib, in any
// case, white space around the unit allowed. The result is truncated to whole
// bytes. Errors: `invalid size "MB": no leading number`, "unhandled size
// name: xb", and "too large: <text>" for 2^63 bytes or more.
Result<std::int64_t> ParseSize(std::string_view text);

}  // namespace mirebeck::logger
