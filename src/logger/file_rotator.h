// FileRotator: the log file of the service log. Appends each record to one
// file and, before a write, moves that file aside once it is larger than the
// size limit or older than the age limit; four older generations are kept as
// <path>.1 (newest) to <path>.4 (oldest).
//
// Not thread-safe: the service log calls Write under its per-record lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "utils/clock.h"
#include "utils/duration.h"
#include "utils/result.h"
#include "utils/unique_fd.h"

namespace mirebeck::logger {

class FileRotator {
 public:
  // Number of log files kept, the current one included.
  static constexpr int kKeepFiles = 5;

  // Creates the parent folder (with its parents, mode 0755) when it is
  // missing; a failure there shows at the first write. Opens no file.
  FileRotator(std::string basePath, std::int64_t maxSize, utils::Duration maxAge,
              const utils::Clock& clock = utils::SystemClock());

  // Opens the file if none is current, rotates when a limit is passed, then
  // appends the bytes. Returns the number of bytes written. After a failure
  // no record is half-rotated: the next write opens the file again and
  // retries whatever is still due; a record the disk took only part of is
  // cut off again, so the file holds whole records only.
  Result<std::size_t> Write(std::string_view data);

  // Closes the current file; a later write opens it again.
  Status Close();

  // "<basePath>.<n>".
  std::string getLogPath(int generation) const;

 private:
  Status setupCurrent();
  bool shouldRotate() const;
  Status rotate();
  Status createCurrent();

  std::string basePath_;
  std::int64_t maxSize_;
  utils::Duration maxAge_;
  const utils::Clock& clock_;
  utils::UniqueFd current_;
  std::int64_t size_ = 0;
  utils::TimePoint startTime_{};
};

}  // namespace mirebeck::logger
