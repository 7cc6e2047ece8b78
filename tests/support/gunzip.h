// Gunzip: decodes a gzip answer with libdeflate, independently of the zlib the
// program compresses with.
#pragma once

#include <string>
#include <string_view>

namespace mirebeck::testing {

// The text of exactly one well-formed gzip member; fails the test (and
// returns what it could) when the data is anything else.
std::string Gunzip(std::string_view in);

}  // namespace mirebeck::testing
