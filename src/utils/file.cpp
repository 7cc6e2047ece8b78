#include "utils/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "utils/unique_fd.h"

namespace mirebeck::utils {

Result<std::string> ReadFile(const std::string& path, const ReadOptions& opts) {
  int flags = O_RDONLY | O_CLOEXEC;
  if (opts.regularOnly) flags |= O_NONBLOCK;
  UniqueFd fd(::open(path.c_str(), flags));
  if (!fd.Valid()) return Error::FromErrno(errno, "open " + path);
  if (opts.regularOnly) {
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0) return Error::FromErrno(errno, "stat " + path);
    if (!S_ISREG(st.st_mode)) return Error::New("read " + path + ": not a regular file");
  }
  std::string out;
  std::size_t chunk = opts.maxBytes < 65536 ? opts.maxBytes : 65536;
  while (out.size() < opts.maxBytes) {
    std::size_t want = opts.maxBytes - out.size();
    if (want > chunk) want = chunk;
    std::size_t old = out.size();
    out.resize(old + want);
    ssize_t n = ::read(fd.Get(), out.data() + old, want);
    if (n < 0) {
      if (errno == EINTR) {
        out.resize(old);
        continue;
      }
      return Error::FromErrno(errno, "read " + path);
    }
    out.resize(old + static_cast<std::size_t>(n));
    if (n == 0) break;
    if (chunk < 65536 && out.size() < opts.maxBytes) chunk = 65536;
  }
  return out;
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

bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace mirebeck::utils
