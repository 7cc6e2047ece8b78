// Host input for the OS release and SELinux collectors: byte streams over
// files and text, and a line scanner with a bounded line buffer.
//
// Host files are untrusted: they are opened close-on-exec and non-blocking,
// anything but a regular file is refused (a FIFO planted where a file is
// expected can never stall a scrape), and every stream has a size bound.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "utils/result.h"
#include "utils/unique_fd.h"

namespace mirebeck::metrics::hostid {

// A line of kMaxLineBytes bytes or more before its line feed.
inline const Sentinel kLineTooLong{"token too long"};

// Lines are read through a buffer of this size (64 KiB).
inline constexpr std::size_t kMaxLineBytes = 64 * 1024;

// A source of bytes read in order.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Reads up to size bytes into buf; 0 at the end.
  virtual Result<std::size_t> Read(char* buf, std::size_t size) = 0;
};

// A regular file, open for reading until the stream is destroyed.
class FileStream final : public ByteStream {
 public:
  // Errors read "open <path>: <reason>", with "is a directory" or "not a
  // regular file" for what is refused. Reading past maxBytes fails with
  // "read <path>: file exceeds <maxBytes> bytes".
  static Result<std::unique_ptr<FileStream>> Open(const std::string& path, std::size_t maxBytes);

  Result<std::size_t> Read(char* buf, std::size_t size) override;

  FileStream(utils::UniqueFd fd, std::string path, std::size_t maxBytes)
      : fd_(std::move(fd)), path_(std::move(path)), left_(maxBytes), maxBytes_(maxBytes) {}

 private:
  utils::UniqueFd fd_;
  std::string path_;
  std::size_t left_;
  std::size_t maxBytes_;
};

// Bytes held in memory (command output, test input); does not own them.
class TextStream final : public ByteStream {
 public:
  explicit TextStream(std::string_view text) : text_(text) {}
  Result<std::size_t> Read(char* buf, std::size_t size) override;

 private:
  std::string_view text_;
};

// Everything up to the end of the stream.
Result<std::string> ReadAll(ByteStream& in);

// Splits a stream into lines at line feeds. A carriage return at the end of
// a line is dropped; the last line needs no line feed. A line of
// kMaxLineBytes bytes or more stops the scan with kLineTooLong.
class LineScanner {
 public:
  explicit LineScanner(ByteStream& in) : in_(in) {}

  // The next line, valid until the next call; false at the end or on a
  // failure (see Err).
  bool Next(std::string_view& line);
  // Why the scan stopped early: a read failure or kLineTooLong; none at the
  // normal end.
  const std::optional<Error>& Err() const { return err_; }

 private:
  bool fill();

  ByteStream& in_;
  std::string buf_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  bool eof_ = false;
  std::optional<Error> err_;
};

}  // namespace mirebeck::metrics::hostid
