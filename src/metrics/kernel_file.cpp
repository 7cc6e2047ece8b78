/*
 * Opens host files and reads them through a raw descriptor. OpenHostFile yields the descriptor
 * that the other two functions take; their path argument serves error messages alone. ReadHostFile
 * loops over ReadSome, which hides interrupted reads from it.
 */
#include "metrics/kernel_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace mirebeck::metrics::kernel {

Result<utils::UniqueFd> OpenHostFile(const std::string& path) {
  utils::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.Valid()) return Error::FromErrno(errno, "open " + path);
  // The check is made on the open descriptor, so it describes the very file that will be read,
  // even if the path is replaced meanwhile.
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return Error::FromErrno(errno, "open " + path);
  if (S_ISDIR(st.st_mode)) return Error::FromErrno(EISDIR, "open " + path);
  if (!S_ISREG(st.st_mode)) return Error::New("open " + path + ": not a regular file");
  return fd;
}

Result<std::size_t> ReadSome(const utils::UniqueFd& fd, const std::string& path, char* buf, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd.Get(), buf, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return Error::FromErrno(errno, "read " + path);
  }
}

Result<std::string> ReadHostFile(const utils::UniqueFd& fd, const std::string& path, std::size_t maxBytes) {
  // Files under /proc report a size of 0, so the content is read in chunks
  // instead of being sized up front.
  constexpr std::size_t kChunk = 4096;
  std::string out;
  while (out.size() < maxBytes) {
    // With maxBytes 5000 the requests are at most 4096 and then 904 bytes. A short read just leads
    // to another round; a count of 0 ends the loop.
    const std::size_t want = std::min(kChunk, maxBytes - out.size());
    const std::size_t old = out.size();
    out.resize(old + want);
    auto n = ReadSome(fd, path, out.data() + old, want);
    if (!n.ok()) return n.error();
    out.resize(old + *n);
    if (*n == 0) break;
  }
  return out;
}

}  // namespace mirebeck::metrics::kernel
