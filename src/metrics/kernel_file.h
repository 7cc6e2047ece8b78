// Reading files of the proc file system for the kernel statistics collectors.
//
// Host files are untrusted: they are opened close-on-exec and non-blocking,
// anything but a regular file is refused (a FIFO or device planted in a
// fixture tree can never stall a scrape), and reads are bounded.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "utils/result.h"
#include "utils/unique_fd.h"

namespace mirebeck::metrics::kernel {

// Opens path read-only. Errors read "open <path>: <reason>", with "is a
// directory" or "not a regular file" for what is refused.
Result<utils::UniqueFd> OpenHostFile(const std::string& path);

// Reads from fd until the end of the file or until maxBytes bytes are held;
// the rest is ignored. Errors read "read <path>: <reason>".
Result<std::string> ReadHostFile(const utils::UniqueFd& fd, const std::string& path, std::size_t maxBytes);

// Reads up to size bytes into buf; returns the count, 0 at the end of the
// file. Retries on EINTR. Errors read "read <path>: <reason>".
Result<std::size_t> ReadSome(const utils::UniqueFd& fd, const std::string& path, char* buf, std::size_t size);

}  // namespace mirebeck::metrics::kernel
