// Reading a configuration file whole, within kMaxConfigBytes: a larger file
// is refused with "read <path>: file larger than <n> bytes" rather than cut
// short, so a configuration is never applied half read.
#pragma once

#include <cstddef>
#include <string>

#include "utils/result.h"
#include "utils/unique_fd.h"

namespace mirebeck::config {

// Configuration files larger than this are refused rather than cut short.
inline constexpr std::size_t kMaxConfigBytes = 16 << 20;

// Reads the file open on fd; path names it in errors ("read <path>: ...").
Result<std::string> ReadConfigText(const utils::UniqueFd& fd, const std::string& path);

// Opens path ("open <path>: ..." on failure) and reads it as ReadConfigText.
Result<std::string> ReadConfigFile(const std::string& path);

}  // namespace mirebeck::config
