// Small text checks for tests: splitting captured output into lines and
// looking for a piece of it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace mirebeck::testing {

// The lines of text without their line feeds; a final line feed ends the
// last line rather than starting an empty one.
inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

inline bool Contains(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

}  // namespace mirebeck::testing
