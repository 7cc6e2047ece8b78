// The two line formats of the service log: the start-up line on standard
// error (key=value, or coloured on a terminal) and the log-file line.
#pragma once

#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "logger/field.h"
#include "logger/level.h"
#include "utils/clock.h"

namespace mirebeck::logger {

struct Record {
  Level level = Level::Info;
  utils::TimePoint time;
  std::string_view message;
  std::vector<Field> fields;  // at most one per key
  // The logging call; null when caller reporting is off.
  const std::source_location* caller = nullptr;
};

// level=info msg="hello world" a=1 b=x, fields in ascending key order; a
// text is written bare when it holds only ASCII letters, digits and
// -._/@^+, else quoted. With `colour` the terminal form instead:
// ESC[36mINFO ESC[0m message padded to 44, then " ESC[36mkey ESC[0m=value".
std::string FormatStartupLine(const Record& r, bool colour);

// [INFO] 2024-03-01T08:05:09.25+01:00  [/src/x.cpp:12]: a=1  message
// Fields in their given order; only text, integer, truth-value and time
// fields are written; the message stays verbatim.
std::string FormatFileLine(const Record& r);

// The value of a field as text before any quoting.
std::string FieldText(const FieldValue& v);

}  // namespace mirebeck::logger
