// Time stamps of the log lines, in local time.
#pragma once

#include <string>

#include "utils/clock.h"

namespace mirebeck::logger {

// How many fractional digits an RFC 3339 time stamp carries.
enum class Fraction {
  Nanos,   // up to nine digits, trailing zeros (and a bare point) dropped
  Millis,  // exactly three digits, truncated
};

// RFC 3339 in local time: 2024-03-01T08:05:09.25+01:00, "Z" for UTC.
void AppendRfc3339(std::string& out, utils::TimePoint t, Fraction fraction);
std::string Rfc3339(utils::TimePoint t, Fraction fraction);

// A readable local date and time with zone, for time values in log fields:
// 2024-03-01 08:05:09.25 +0100 CET.
std::string ReadableTime(utils::TimePoint t);

}  // namespace mirebeck::logger
