// Reading files of the host, which are untrusted input: every file is opened
// read-only, close-on-exec, without blocking and without becoming a
// controlling terminal; anything but a regular file is refused, so a FIFO or
// device planted where a file is expected can never stall the caller; and
// every read is bounded.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "utils/byte_stream.h"
#include "utils/result.h"
#include "utils/unique_fd.h"

namespace mirebeck::utils {

// Opens path with the flags above but checks nothing about what it names;
// for callers that inspect the file themselves. Errors read
// "open <path>: <reason>".
Result<UniqueFd> OpenNonBlocking(const std::string& path);

// Opens a regular file. Errors read "open <path>: <reason>", with "is a
// directory" or "not a regular file" for what is refused.
Result<UniqueFd> OpenHostFile(const std::string& path);

// Reads up to size bytes into buf; returns the count, 0 at the end of the
// file. Retries on EINTR. Errors read "read <path>: <reason>".
Result<std::size_t> ReadSome(const UniqueFd& fd, const std::string& path, char* buf, std::size_t size);

// Reads from fd until the end of the file or until maxBytes bytes are held;
// the rest is ignored. sizeHint, the size the file claims (files under /proc
// claim 0), sizes the first read so that a file that keeps to it is read
// without regrowing. Errors read "read <path>: <reason>".
Result<std::string> ReadHostFile(const UniqueFd& fd, const std::string& path, std::size_t maxBytes,
                                 std::size_t sizeHint = 0);

// A regular file as a stream, open until the stream is destroyed. Reading
// more than maxBytes bytes fails with "read <path>: file exceeds <maxBytes>
// bytes".
class FileStream final : public ByteStream {
 public:
  // Errors as OpenHostFile.
  static Result<std::unique_ptr<FileStream>> Open(const std::string& path, std::size_t maxBytes);

  Result<std::size_t> Read(char* buf, std::size_t size) override;

  FileStream(UniqueFd fd, std::string path, std::size_t maxBytes)
      : fd_(std::move(fd)), path_(std::move(path)), left_(maxBytes), maxBytes_(maxBytes) {}

 private:
  UniqueFd fd_;
  std::string path_;
  std::size_t left_;
  std::size_t maxBytes_;
};

}  // namespace mirebeck::utils
