// readTextFile: reads one candidate ".prom" file whole, within the size bound,
// together with its modification time.
//
// Only regular files are read: a named pipe, socket or device is refused
// before it is opened, and the open itself never blocks. The descriptor is
// closed before the call returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "utils/result.h"

namespace mirebeck::metrics::textfile {

inline const Sentinel kFileTooLarge{"file size exceeds maximum limit"};

inline constexpr std::size_t kMaxFileBytes = 10485760;  // 10 MiB

struct FileContent {
  std::string content;
  // Whole seconds since the epoch, the fraction dropped toward the past.
  std::int64_t mtimeSeconds = 0;
};

// Errors: "failed to open file: ...", "failed to get file info: ...",
// "file size exceeds maximum limit: <size> bytes" (kFileTooLarge),
// "failed to read file content: ...". A file that grows while it is read is
// cut at maxBytes.
Result<FileContent> readTextFile(const std::string& path, std::size_t maxBytes = kMaxFileBytes);

}  // namespace mirebeck::metrics::textfile
