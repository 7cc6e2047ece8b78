# Writes build_facts.h: the git commit of the source tree ("unknown" outside
# a git checkout) and the build date (SOURCE_DATE_EPOCH when set, else the
# CONFIGURED time). The file is replaced only when its text changes.
# Called at build time with -DSOURCE_DIR=... -DOUTPUT=... -DCONFIGURED=<seconds>.
cmake_minimum_required(VERSION 3.25)

set(revision "unknown")
find_package(Git QUIET)
if(GIT_FOUND)
  # Only the source tree's own repository counts, not one it happens to lie in.
  execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${SOURCE_DIR}" rev-parse --show-toplevel HEAD
                  OUTPUT_VARIABLE out ERROR_QUIET RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(rc EQUAL 0)
    string(REPLACE "\n" ";" out "${out}")
    list(GET out 0 top)
    list(GET out 1 head)
    file(REAL_PATH "${SOURCE_DIR}" src)
    file(REAL_PATH "${top}" top)
    if(top STREQUAL src AND head MATCHES "^[0-9a-f]+$")
      set(revision "${head}")
    endif()
  endif()
endif()

if(DEFINED ENV{SOURCE_DATE_EPOCH})
  if(NOT "$ENV{SOURCE_DATE_EPOCH}" MATCHES "^[0-9]+$")
    message(FATAL_ERROR "SOURCE_DATE_EPOCH must be a whole number of seconds, not \"$ENV{SOURCE_DATE_EPOCH}\"")
  endif()
  set(date "$ENV{SOURCE_DATE_EPOCH}")
else()
  set(date "${CONFIGURED}")
endif()

set(text "// Written at build time by write_build_facts.cmake.
#pragma once

#include <cstdint>

namespace mirebeck::version {
inline constexpr char kRevision[] = \"${revision}\";
inline constexpr std::int64_t kDate = ${date};
}  // namespace mirebeck::version
")
set(old "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUTPUT}" "${text}")
endif()
