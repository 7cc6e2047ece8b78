// Sample values as the text format writes them: the shortest decimal form
// that reads back to the same 64-bit float, with 1, 0, -1, NaN, +Inf and -Inf
// spelled out. No locale, no iostreams.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace mirebeck::prom {

// Enough room for any value written by FormatFloat or FormatUint.
inline constexpr std::size_t kMaxNumberChars = 32;

// Writes the value into buf (at least kMaxNumberChars) and returns its length.
std::size_t FormatFloat(double v, char* buf);
std::size_t FormatUint(std::uint64_t v, char* buf);

std::string FloatString(double v);

}  // namespace mirebeck::prom
