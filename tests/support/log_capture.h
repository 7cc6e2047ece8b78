// LogCapture: keeps the records a collector log writes during a test, each
// without its time stamp and line break (`level=INFO msg=...`). Safe while
// the collector logs from several threads.
#pragma once

#include <algorithm>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "logger/collector_log.h"

namespace mirebeck::testing {

class LogCapture {
 public:
  // The writer to give the collector log; the capture must outlive it.
  logger::CollectorLog::Writer Writer() {
    return [this](std::string_view line) {
      if (line.starts_with("time=")) line.remove_prefix(std::min(line.size(), line.find(' ') + 1));
      if (line.ends_with('\n')) line.remove_suffix(1);
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    };
  }

  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // The records so far; they are forgotten.
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(lines_, {});
  }
  void Clear() { (void)Take(); }

  // Records containing needle, e.g. `level=WARN msg="Invalid CPU ID"`.
  std::size_t Count(std::string_view needle) const {
    std::lock_guard lock(mu_);
    return static_cast<std::size_t>(std::count_if(
        lines_.begin(), lines_.end(), [&](const std::string& l) { return l.find(needle) != std::string::npos; }));
  }
  bool Has(std::string_view needle) const { return Count(needle) > 0; }

  // Every record, one per line, for failure messages.
  std::string Dump() const {
    std::string out;
    for (const auto& l : Lines()) out += l + "\n";
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// A record as the capture keeps it.
inline std::string LogRecord(logger::CollectorLog::Level level, std::string_view msg,
                             std::initializer_list<logger::Attr> attrs) {
  return logger::CollectorLog::FormatBody(level, msg, attrs);
}

}  // namespace mirebeck::testing
