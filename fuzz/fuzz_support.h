// Helpers shared by the fuzz targets: splitting one input into several
// strings, and a collector log that formats every record and drops it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "logger/collector_log.h"

namespace mirebeck::fuzz {

inline std::string_view AsText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The parts of text between NUL bytes (an input "a\0b" gives "a", "b").
inline std::vector<std::string> SplitNul(std::string_view text) {
  std::vector<std::string> parts;
  for (;;) {
    const auto nul = text.find('\0');
    parts.emplace_back(text.substr(0, nul));
    if (nul == std::string_view::npos) return parts;
    text.remove_prefix(nul + 1);
  }
}

// Records are formatted in full (the formatting is part of what is tested)
// and then dropped.
inline const logger::CollectorLog& DiscardLog() {
  static const logger::CollectorLog log(logger::CollectorLog::Level::Debug, [](std::string_view) {});
  return log;
}

}  // namespace mirebeck::fuzz
