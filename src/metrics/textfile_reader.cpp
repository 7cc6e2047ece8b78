#include "metrics/textfile_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "utils/file.h"
#include "utils/unique_fd.h"

namespace mirebeck::metrics::textfile {

namespace {

Error notRegular(const std::string& path) {
  return Error::New(fmt::format("open {}: not a regular file", path)).Wrap("failed to open file");
}

}  // namespace

Result<FileContent> readTextFile(const std::string& path, std::size_t maxBytes) {
  // Opening a pipe or a device can block or have side effects (a writer
  // waiting on a pipe is woken, a tape rewinds), so look before opening.
  auto before = utils::Stat(path);
  if (!before.ok()) return before.error().Wrap("failed to open file");
  if (!S_ISREG(before->st_mode)) return notRegular(path);

  utils::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.Valid()) return Error::FromErrno(errno, "open " + path).Wrap("failed to open file");

  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return Error::FromErrno(errno, "stat " + path).Wrap("failed to get file info");
  // Replaced by something else since the look above.
  if (!S_ISREG(st.st_mode)) return notRegular(path);
  if (st.st_size > 0 && static_cast<std::uint64_t>(st.st_size) > maxBytes) {
    return Error::Wrapped(fmt::format("{}: {} bytes", kFileTooLarge.text, st.st_size), Error::From(kFileTooLarge));
  }

  FileContent out;
  out.mtimeSeconds = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  // One byte more than the size, so that the end is seen without regrowing.
  std::size_t capacity = std::min<std::size_t>(static_cast<std::size_t>(st.st_size) + 1, maxBytes);
  out.content.resize(capacity);
  std::size_t used = 0;
  while (used < maxBytes) {
    if (used == out.content.size()) out.content.resize(std::min(maxBytes, out.content.size() * 2 + 4096));
    const ssize_t n = ::read(fd.Get(), out.content.data() + used, out.content.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno(errno, "read " + path).Wrap("failed to read file content");
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  out.content.resize(used);
  return out;
}

}  // namespace mirebeck::metrics::textfile
