// ReadFixture: the content of a fixture file, tests/fixtures/<area>/<name>.
#pragma once

#include <string>
#include <string_view>

#include "support/temp_dir.h"

namespace mirebeck::testing {

// "" when the file cannot be read.
inline std::string ReadFixture(std::string_view area, std::string_view name) {
  return ReadWholeFile(std::string(MIREBECK_FIXTURES) + "/" + std::string(area) + "/" + std::string(name));
}

}  // namespace mirebeck::testing
