// The service log: the one leveled log of the process.
//
// Before set-up it writes key=value lines to standard error (the start-up
// log); after set-up it writes to the rotating log file only. Formatting uses
// {fmt} placeholders; every record remembers the source position of its call.
// Safe for concurrent use: one lock is held per record.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <source_location>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "utils/clock.h"
#include "utils/error.h"

namespace mirebeck::logger {

enum class Level : int { Panic = 0, Fatal = 1, Error = 2, Warn = 3, Info = 4, Debug = 5, Trace = 6 };

// Level word as written in the start-up log ("warning" for Warn).
std::string_view LevelWord(Level level);

using FieldValue = std::variant<std::string, std::int64_t, bool, utils::TimePoint, Error>;

struct Field {
  std::string key;
  FieldValue value;
};

// A format text together with the position of the logging call.
struct FormatWithLocation {
  std::string_view format;
  std::source_location location;
  template <class S>
  FormatWithLocation(const S& s, std::source_location loc = std::source_location::current())  // NOLINT
      : format(s), location(loc) {}
};

// Writes one record when its level passes the threshold.
void Write(Level level, const std::source_location& where, const std::vector<Field>& fields, std::string message);

// True when a record at this level would be written.
bool Enabled(Level level);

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
void Errorf(FormatWithLocation f, const Args&... args) { detail::Logf(Level::Error, f, {}, args...); }
template <class... Args>
void Warnf(FormatWithLocation f, const Args&... args) { detail::Logf(Level::Warn, f, {}, args...); }
template <class... Args>
void Infof(FormatWithLocation f, const Args&... args) { detail::Logf(Level::Info, f, {}, args...); }
template <class... Args>
void Debugf(FormatWithLocation f, const Args&... args) { detail::Logf(Level::Debug, f, {}, args...); }
template <class... Args>
void Tracef(FormatWithLocation f, const Args&... args) { detail::Logf(Level::Trace, f, {}, args...); }

// A record with fields: WithFields({{"method", "GET"}, {"error", err}}).Errorf("...").
class Entry {
 public:
  explicit Entry(std::vector<Field> fields) : fields_(std::move(fields)) {}
  template <class... Args>
  void Errorf(FormatWithLocation f, const Args&... args) const { detail::Logf(Level::Error, f, fields_, args...); }
  template <class... Args>
  void Warnf(FormatWithLocation f, const Args&... args) const { detail::Logf(Level::Warn, f, fields_, args...); }
  template <class... Args>
  void Infof(FormatWithLocation f, const Args&... args) const { detail::Logf(Level::Info, f, fields_, args...); }
  template <class... Args>
  void Debugf(FormatWithLocation f, const Args&... args) const { detail::Logf(Level::Debug, f, fields_, args...); }

 private:
  std::vector<Field> fields_;
};

inline Entry WithFields(std::vector<Field> fields) { return Entry(std::move(fields)); }

// Start-up log: standard error, threshold info, key=value lines without time.
void InitDefaultLog();

// Sets the threshold from a level word ("debug", "info", "warn", any case);
// any other word sets warn and logs the two warnings about it.
void SetLevelWord(std::string_view word);

// Writes the formatted text to standard output as it is, and the same text
// to the service log at info.
template <class... Args>
void LogOutput(std::string_view format, const Args&... args);

namespace detail {
void LogOutputText(const std::string& text);
}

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
