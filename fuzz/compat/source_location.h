// std::source_location for clang 14 over libstdc++ 12.
//
// libstdc++ builds its source_location on __builtin_source_location, which
// clang has only from version 15 on; with clang 14 the standard header
// declares nothing. The fuzz build and the lock-annotation build
// (MIREBECK_THREAD_SAFETY) with clang 14 include this file first in every
// translation unit, so the logger's use of std::source_location compiles
// there unchanged. Other builds never see it.
#pragma once

#include <cstdint>
#include <version>

#if defined(__clang__) && !defined(__cpp_lib_source_location)
#include <source_location>  // declares nothing here; included so it cannot clash later

namespace std {

struct source_location {
  static constexpr source_location current(const char* file = __builtin_FILE(),
                                           const char* function = __builtin_FUNCTION(),
                                           uint_least32_t line = __builtin_LINE(),
                                           uint_least32_t column = __builtin_COLUMN()) noexcept {
    source_location loc;
    loc.file_ = file;
    loc.function_ = function;
    loc.line_ = line;
    loc.column_ = column;
    return loc;
  }
  constexpr source_location() noexcept = default;
  constexpr uint_least32_t line() const noexcept { return line_; }
  constexpr uint_least32_t column() const noexcept { return column_; }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr const char* function_name() const noexcept { return function_; }

 private:
  const char* file_ = "";
  const char* function_ = "";
  uint_least32_t line_ = 0;
  uint_least32_t column_ = 0;
};

}  // namespace std

#endif
