// Bounded file reading and small file-system helpers over POSIX calls.
//
// Every descriptor is opened with O_CLOEXEC and closed before the call
// returns. Errors read like "open <path>: no such file or directory".
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "utils/result.h"

namespace mirebeck::utils {

struct ReadOptions {
  // Bytes read at most; the rest of the file is ignored without notice.
  std::size_t maxBytes = 1 << 20;
  // Open as OpenHostFile does (host_file.h): without blocking, refusing
  // anything that is not a regular file, so a named pipe or device can never
  // block the caller.
  bool regularOnly = false;
};

// Reads up to opts.maxBytes bytes of the file at path.
Result<std::string> ReadFile(const std::string& path, const ReadOptions& opts = {});

// stat(2) / lstat(2) with the error text "stat <path>: ...".
Result<struct stat> Stat(const std::string& path);
Result<struct stat> Lstat(const std::string& path);

// True when the path exists (following links).
bool FileExists(const std::string& path);

// Writes all of data to fd, going on after short writes and interruptions.
// Errors read "write: <reason>".
Status WriteAll(int fd, std::string_view data);

}  // namespace mirebeck::utils
