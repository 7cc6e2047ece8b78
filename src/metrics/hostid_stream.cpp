/*
 * Supplies bytes from a size-limited regular file or from text in memory through one Read call,
 * where a count of 0 means the end. ReadAll drains such a stream into a string; LineScanner cuts
 * it into lines, with Next searching the buffered bytes and calling fill for more.
 */
#include "metrics/hostid_stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace mirebeck::metrics::hostid {

Result<std::unique_ptr<FileStream>> FileStream::Open(const std::string& path, std::size_t maxBytes) {
  // O_NONBLOCK keeps the open from waiting for a writer on a FIFO; the type checks then run on the
  // opened descriptor, so they judge the very file that is read.
  utils::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.Valid()) return Error::FromErrno(errno, "open " + path);
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return Error::FromErrno(errno, "open " + path);
  if (S_ISDIR(st.st_mode)) return Error::FromErrno(EISDIR, "open " + path);
  if (!S_ISREG(st.st_mode)) return Error::New("open " + path + ": not a regular file");
  return std::make_unique<FileStream>(std::move(fd), path, maxBytes);
}

Result<std::size_t> FileStream::Read(char* buf, std::size_t size) {
  // One byte beyond the bound is asked for, so a file of exactly maxBytes
  // bytes still reads to its end.
  const std::size_t want = std::min(size, left_ + 1);
  for (;;) {
    const ssize_t n = ::read(fd_.Get(), buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno(errno, "read " + path_);
    }
    const auto got = static_cast<std::size_t>(n);
    // With a bound of 100 and 100 bytes read, left_ is 0 and one byte is requested: getting 0 is
    // the end, getting 1 the error. Past this check the subtraction cannot wrap.
    if (got > left_) return Error::New(fmt::format("read {}: file exceeds {} bytes", path_, maxBytes_));
    left_ -= got;
    return got;
  }
}

Result<std::size_t> TextStream::Read(char* buf, std::size_t size) {
  const std::size_t n = std::min(size, text_.size());
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (n > 0) std::memcpy(buf, text_.data(), n);
  text_.remove_prefix(n);
  return n;
}

Result<std::string> ReadAll(ByteStream& in) {
  std::string out;
  char buf[16384];
  for (;;) {
    auto n = in.Read(buf, sizeof buf);
    if (!n.ok()) return n.error();
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

// Moving or resizing the buffer invalidates the views Next has handed out, so a line must be used
// before the next call.
bool LineScanner::fill() {
  if (start_ > 0) {
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  if (end_ == buf_.size()) {
    if (buf_.size() >= kMaxLineBytes) return true;  // full; the caller decides
    // Grows with the longest line seen, up to the bound.
    buf_.resize(std::min(kMaxLineBytes, std::max<std::size_t>(4096, buf_.size() * 2)));
  }
  // The buffer has free room here, so a count of 0 means the end and not an empty request.
  auto n = in_.Read(buf_.data() + end_, buf_.size() - end_);
  if (!n.ok()) {
    err_ = n.error();
    return false;
  }
  if (*n == 0) eof_ = true;
  end_ += *n;
  return true;
}

bool LineScanner::Next(std::string_view& line) {
  if (err_) return false;
  for (;;) {
    const std::string_view pending(buf_.data() + start_, end_ - start_);
    const std::size_t nl = pending.find('\n');
    if (nl != std::string_view::npos) {
      line = pending.substr(0, nl);
      start_ += nl + 1;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      return true;
    }
    if (pending.size() >= kMaxLineBytes) {
      err_ = Error::From(kLineTooLong);
      return false;
    }
    if (eof_) {
      if (pending.empty()) return false;
      line = pending;
      // Marks the unterminated last line as consumed, so the next call finds nothing pending and
      // returns false.
      start_ = end_;
      if (line.back() == '\r') line.remove_suffix(1);
      return true;
    }
    if (!fill()) return false;
  }
}

}  // namespace mirebeck::metrics::hostid
