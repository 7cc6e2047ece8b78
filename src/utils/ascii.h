// EqualFoldAscii: comparison of protocol words (header names, "inf", "nan")
// where ASCII letters match in either case and every other byte exactly.
#pragma once

#include <string_view>

namespace mirebeck::utils {

bool EqualFoldAscii(std::string_view a, std::string_view b);

}  // namespace mirebeck::utils
