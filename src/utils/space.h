// Unicode white space in host text: trimming it off both ends and splitting
// text into the fields between its runs. A byte that is not part of a valid
// UTF-8 sequence is never white space.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace mirebeck::utils {

// The text without leading and trailing white space (see IsSpaceRune).
std::string_view TrimSpace(std::string_view s);

// The next maximal run of characters that are not white space at or after
// pos, with pos moved past it; empty when no field is left.
std::string_view NextField(std::string_view s, std::size_t& pos);

// Every field of s in order (NextField until none is left).
std::vector<std::string_view> SplitFields(std::string_view s);

}  // namespace mirebeck::utils
