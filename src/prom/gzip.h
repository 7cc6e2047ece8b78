// Gzip: one-shot gzip compression of a whole answer body (libdeflate).
#pragma once

#include <string>
#include <string_view>

#include "utils/result.h"

namespace mirebeck::prom {

// Compresses `in` into a gzip stream. Each thread keeps one compressor, so a
// scrape allocates only the output.
Result<std::string> Gzip(std::string_view in);

}  // namespace mirebeck::prom
