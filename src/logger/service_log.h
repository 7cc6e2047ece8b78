// The service log: the one leveled log of the process.
//
// Before set-up it writes key=value lines to standard error (the start-up
// log; coloured when standard error is a terminal); Init with a FileRotator
// switches it to the log file only, with time stamps and the source position
// of each logging call. Formatting uses {fmt} placeholders.
// Safe for concurrent use: the threshold is atomic and one lock is held per
// record around formatting and writing, so records never interleave.
#pragma once

#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "logger/field.h"
#include "logger/file_rotator.h"
#include "logger/level.h"

namespace mirebeck::logger {

// A format text together with the position of the logging call.
struct FormatWithLocation {
  std::string_view format;
  std::source_location location;
  template <class S>
  FormatWithLocation(const S& s, std::source_location loc = std::source_location::current())  // NOLINT
      : format(s), location(loc) {}
};

// Writes one record when its level passes the threshold. A record that
// cannot be written is lost with "Failed to write to log, <error>" on
// standard error.
void Write(Level level, const std::source_location& where, const std::vector<Field>& fields, std::string message);

// True when a record at this level would be written.
bool Enabled(Level level);

// The current threshold.
Level Threshold();

namespace detail {
template <class... Args>
void Logf(Level level, const FormatWithLocation& f, const std::vector<Field>& fields, const Args&... args) {
  if (!Enabled(level)) return;
  std::string text;
  try {
    text = fmt::vformat(f.format, fmt::make_format_args(args...));
  } catch (const fmt::format_error&) {
    text = std::string(f.format);
  }
  Write(level, f.location, fields, std::move(text));
}
}  // namespace detail

template <class... Args>
void Errorf(FormatWithLocation f, const Args&... args) {
  detail::Logf(Level::Error, f, {}, args...);
}
template <class... Args>
void Warnf(FormatWithLocation f, const Args&... args) {
  detail::Logf(Level::Warn, f, {}, args...);
}
template <class... Args>
void Infof(FormatWithLocation f, const Args&... args) {
  detail::Logf(Level::Info, f, {}, args...);
}
template <class... Args>
void Debugf(FormatWithLocation f, const Args&... args) {
  detail::Logf(Level::Debug, f, {}, args...);
}

// A record with fields: WithFields({{"method", "GET"}, {"error", err}}).Errorf("...").
// A key given twice keeps its last value.
class Entry {
 public:
  explicit Entry(std::vector<Field> fields) : fields_(std::move(fields)) {}
  template <class... Args>
  void Errorf(FormatWithLocation f, const Args&... args) const {
    detail::Logf(Level::Error, f, fields_, args...);
  }
  template <class... Args>
  void Warnf(FormatWithLocation f, const Args&... args) const {
    detail::Logf(Level::Warn, f, fields_, args...);
  }
  template <class... Args>
  void Infof(FormatWithLocation f, const Args&... args) const {
    detail::Logf(Level::Info, f, fields_, args...);
  }
  template <class... Args>
  void Debugf(FormatWithLocation f, const Args&... args) const {
    detail::Logf(Level::Debug, f, fields_, args...);
  }

 private:
  std::vector<Field> fields_;
};

inline Entry WithFields(std::vector<Field> fields) {
  return Entry(std::move(fields));
}

// Start-up log: standard error, threshold info, key=value lines without time
// stamps (the coloured form when standard error is a terminal), no caller.
void InitDefaultLog();

// With a rotator: the log file becomes the only output, in the file line
// format with caller positions. Without one, output and format stay. Then the
// threshold is set from the level word (see SetLevelWord).
void Init(std::unique_ptr<FileRotator> rotator, std::string_view levelWord);

// Sets the threshold from a level word: "debug", "info" or "warn" in any
// case. Any other word sets warn and logs, at warn, "unknown log level: <word>,
// use default level: warn" and "support level is [debug,info,warn]".
void SetLevelWord(std::string_view word);

namespace detail {
void LogOutputText(const std::string& text);
}

// Writes the formatted text to standard output as it is (no line break
// added), and the same text to the service log at info. In the log file the
// record carries the position inside LogOutput, not its caller's.
template <class... Args>
void LogOutput(std::string_view format, const Args&... args) {
  std::string text;
  try {
    text = fmt::vformat(format, fmt::make_format_args(args...));
  } catch (const fmt::format_error&) {
    text = std::string(format);
  }
  detail::LogOutputText(text);
}

}  // namespace mirebeck::logger
