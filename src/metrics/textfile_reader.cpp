#include "metrics/textfile_reader.h"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "utils/file.h"
#include "utils/host_file.h"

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

  auto fd = utils::OpenNonBlocking(path);
  if (!fd.ok()) return fd.error().Wrap("failed to open file");

  struct stat st {};
  if (::fstat(fd->Get(), &st) != 0) return Error::FromErrno(errno, "stat " + path).Wrap("failed to get file info");
  // Replaced by something else since the look above.
  if (!S_ISREG(st.st_mode)) return notRegular(path);
  if (st.st_size > 0 && static_cast<std::uint64_t>(st.st_size) > maxBytes) {
    return Error::Wrapped(fmt::format("{}: {} bytes", kFileTooLarge.text, st.st_size), Error::From(kFileTooLarge));
  }

  auto content = utils::ReadHostFile(*fd, path, maxBytes, static_cast<std::size_t>(st.st_size));
  if (!content.ok()) return content.error().Wrap("failed to read file content");
  return FileContent{std::move(*content), static_cast<std::int64_t>(st.st_mtim.tv_sec)};
}

}  // namespace mirebeck::metrics::textfile
