/*
 * Opens host files and reads them under a byte bound. OpenHostFile opens through OpenNonBlocking
 * and then judges the descriptor; FileStream::Open builds a stream on the result. Both ways of
 * reading go through ReadSome: ReadHostFile gathers up to maxBytes in one string and ignores the
 * rest, while FileStream::Read hands out pieces and fails once the bound is passed.
 */
#include "utils/host_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

namespace mirebeck::utils {

Result<UniqueFd> OpenNonBlocking(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.Valid()) return Error::FromErrno(errno, "open " + path);
  return fd;
}

Result<UniqueFd> OpenHostFile(const std::string& path) {
  auto fd = OpenNonBlocking(path);
  if (!fd.ok()) return fd.error();
  struct stat st {};
  // The check is made on the open descriptor, not on the path, so what is judged is what will be
  // read, even if the path is renamed meanwhile.
  if (::fstat(fd->Get(), &st) != 0) return Error::FromErrno(errno, "open " + path);
  if (S_ISDIR(st.st_mode)) return Error::FromErrno(EISDIR, "open " + path);
  if (!S_ISREG(st.st_mode)) return Error::New("open " + path + ": not a regular file");
  return fd;
}

Result<std::size_t> ReadSome(const UniqueFd& fd, const std::string& path, char* buf, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd.Get(), buf, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return Error::FromErrno(errno, "read " + path);
  }
}

Result<std::string> ReadHostFile(const UniqueFd& fd, const std::string& path, std::size_t maxBytes,
                                 std::size_t sizeHint) {
  // One byte beyond the claimed size, so that the end is seen without
  // regrowing; at least a page, since /proc files claim nothing.
  constexpr std::size_t kMinRead = 4096;
  const std::size_t first = std::max(sizeHint < maxBytes ? sizeHint + 1 : maxBytes, kMinRead);
  std::string out(std::min(first, maxBytes), '\0');
  std::size_t used = 0;
  while (used < maxBytes) {
    // With maxBytes 65536 and a sizeHint of 10000 the buffer starts at 10001 bytes: once 10000 are
    // in, the next read asks for the one left and gets 0. Growth doubles the size, capped at
    // maxBytes.
    if (used == out.size()) out.resize(std::min(maxBytes, out.size() * 2));
    auto n = ReadSome(fd, path, out.data() + used, out.size() - used);
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    used += *n;
  }
  out.resize(used);
  return out;
}

Result<std::unique_ptr<FileStream>> FileStream::Open(const std::string& path, std::size_t maxBytes) {
  auto fd = OpenHostFile(path);
  if (!fd.ok()) return fd.error();
  return std::make_unique<FileStream>(std::move(*fd), path, maxBytes);
}

Result<std::size_t> FileStream::Read(char* buf, std::size_t size) {
  // One byte beyond the bound is asked for, so a file of exactly maxBytes
  // bytes still reads to its end.
  const std::size_t want = left_ < size ? left_ + 1 : size;
  auto n = ReadSome(fd_, path_, buf, want);
  if (!n.ok()) return n.error();
  // With 5 bytes left and a size of 10, 6 are asked for: getting 5 leaves 0, getting 6 fails here.
  if (*n > left_) return Error::New(fmt::format("read {}: file exceeds {} bytes", path_, maxBytes_));
  left_ -= *n;
  return n;
}

}  // namespace mirebeck::utils
