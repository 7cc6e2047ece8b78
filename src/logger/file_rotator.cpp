#include "logger/file_rotator.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include <fmt/format.h>

#include "utils/path.h"

namespace mirebeck::logger {

namespace {

// mkdir -p: creates the missing folders of `dir`, outermost first; the first
// failure ends it.
void MakeDirs(const std::string& dir) {
  std::vector<std::string> missing;
  for (std::string d = dir;;) {
    struct stat st {};
    if (::stat(d.c_str(), &st) == 0 || errno != ENOENT) break;
    missing.push_back(d);
    std::string parent = utils::DirName(d);
    if (parent == d) break;
    d = std::move(parent);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0755) != 0 && errno != EEXIST) return;
  }
}

utils::TimePoint ModTime(const struct stat& st) {
  return utils::TimePoint(std::chrono::duration_cast<utils::TimePoint::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

}  // namespace

FileRotator::FileRotator(std::string basePath, std::int64_t maxSize, utils::Duration maxAge, const utils::Clock& clock)
    : basePath_(std::move(basePath)), maxSize_(maxSize), maxAge_(maxAge), clock_(clock) {
  MakeDirs(utils::DirName(basePath_));
}

std::string FileRotator::getLogPath(int generation) const {
  return fmt::format("{}.{}", basePath_, generation);
}

Status FileRotator::createCurrent() {
  utils::UniqueFd fd(::open(basePath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0666));
  if (!fd.Valid()) return Error::FromErrno(errno, "open " + basePath_);
  current_ = std::move(fd);
  // A new file is empty, whatever was counted for the one before it.
  size_ = 0;
  startTime_ = clock_.Now();
  return Status::Ok();
}

Status FileRotator::setupCurrent() {
  if (current_.Valid()) return Status::Ok();
  struct stat st {};
  if (::stat(basePath_.c_str(), &st) != 0) {
    if (errno == ENOENT) return createCurrent();
    return Error::FromErrno(errno, "stat " + basePath_);
  }
  utils::UniqueFd fd(::open(basePath_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  if (!fd.Valid()) return Error::FromErrno(errno, "open " + basePath_);
  // The opened file's own status, in case the path changed since the stat.
  if (::fstat(fd.Get(), &st) != 0) return Error::FromErrno(errno, "stat " + basePath_);
  current_ = std::move(fd);
  size_ = st.st_size;
  startTime_ = ModTime(st);
  return Status::Ok();
}

bool FileRotator::shouldRotate() const {
  if (size_ > maxSize_) return true;
  return clock_.Now() - startTime_ > maxAge_;
}

Status FileRotator::rotate() {
  // From the close on, no file is current until the rotation has completed,
  // so a failure part-way leaves the next write to open the base file again
  // and retry.
  if (current_.Valid() && current_.Close() != 0) return Error::FromErrno(errno, "close " + basePath_);
  for (int n = kKeepFiles - 1; n >= 1; --n) {
    const std::string from = getLogPath(n);
    struct stat st {};
    if (::stat(from.c_str(), &st) != 0) continue;
    if (n == kKeepFiles - 1) {
      if (::remove(from.c_str()) != 0) return Error::FromErrno(errno, "remove " + from);
      continue;
    }
    const std::string to = getLogPath(n + 1);
    if (::rename(from.c_str(), to.c_str()) != 0) return Error::FromErrno(errno, "rename " + from + " " + to);
  }
  const std::string first = getLogPath(1);
  if (::rename(basePath_.c_str(), first.c_str()) != 0) {
    return Error::FromErrno(errno, "rename " + basePath_ + " " + first);
  }
  return createCurrent();
}

Result<std::size_t> FileRotator::Write(std::string_view data) {
  if (Status st = setupCurrent(); !st.ok()) return st.error();
  if (shouldRotate()) {
    if (Status st = rotate(); !st.ok()) return st.error();
  }
  std::size_t written = 0;
  while (written < data.size()) {
    const ssize_t n = ::write(current_.Get(), data.data() + written, data.size() - written);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      const int err = n < 0 ? errno : EIO;
      // A full disk can take the first part of a record and refuse the rest;
      // cut that part off again, so the file holds whole records only and the
      // next record does not start in the middle of a line.
      if (written > 0 && ::ftruncate(current_.Get(), static_cast<off_t>(size_)) != 0) {
        size_ += static_cast<std::int64_t>(written);
      }
      return Error::FromErrno(err, "write " + basePath_);
    }
    written += static_cast<std::size_t>(n);
  }
  size_ += static_cast<std::int64_t>(written);
  return written;
}

Status FileRotator::Close() {
  if (current_.Close() != 0) return Error::FromErrno(errno, "close " + basePath_);
  return Status::Ok();
}

}  // namespace mirebeck::logger
