/*
 * Wraps POSIX calls so that failures come back as errors carrying errno and the path or call name.
 * Both ways of opening in ReadFile end in the same bounded read.
 */
#include "utils/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "utils/host_file.h"
#include "utils/unique_fd.h"

namespace mirebeck::utils {

Result<std::string> ReadFile(const std::string& path, const ReadOptions& opts) {
  if (opts.regularOnly) {
    auto fd = OpenHostFile(path);
    if (!fd.ok()) return fd.error();
    return ReadHostFile(*fd, path, opts.maxBytes);
  }
  // This open can block, for example on a named pipe that has no writer.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return Error::FromErrno(errno, "open " + path);
  return ReadHostFile(fd, path, opts.maxBytes);
}

Result<struct stat> Stat(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Error::FromErrno(errno, "stat " + path);
  return st;
}

Result<struct stat> Lstat(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Error::FromErrno(errno, "lstat " + path);
  return st;
}

Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes sets no errno and would repeat forever, so it is reported as EIO.
    if (n <= 0) return Error::FromErrno(n < 0 ? errno : EIO, "write");
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Status::Ok();
}

// Any stat failure gives false, including a dangling link or a folder that may not be searched.
bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace mirebeck::utils
