// Field: a key and a value attached to a service-log record.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "utils/clock.h"
#include "utils/error.h"

namespace mirebeck::logger {

// Text, integer, truth value and time fields appear in both line formats; an
// error appears only in the start-up log, never in the log file.
using FieldValue = std::variant<std::string, std::int64_t, bool, utils::TimePoint, Error>;

struct Field {
  std::string key;
  FieldValue value;
};

}  // namespace mirebeck::logger
