// BuildInfo: what a bug report needs to know about this build (source
// revision, build date, compiler, build type and the versions of the main
// libraries), fixed when the program is built; nothing here looks at the host.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirebeck::version {

struct BuildInfo {
  std::string revision;   // the git commit of the source, or "unknown"
  std::int64_t date = 0;  // seconds since 1970: SOURCE_DATE_EPOCH when set, else the configuration time
  std::string compiler;   // "GNU 12.2.0"
  std::string buildType;  // "Release", with the sanitizers of a test build
  // Library name and version, in a fixed order: "boost" "1.81.0", ...
  std::vector<std::pair<std::string, std::string>> libraries;
};

// The facts of the running program's build.
const BuildInfo& Build();

// The UTC calendar date of a time in seconds since 1970: "2026-12-15".
std::string FormatDate(std::int64_t seconds);

// The UTC date and time: "2026-12-15T08:05:09Z".
std::string FormatDateTime(std::int64_t seconds);

}  // namespace mirebeck::version
