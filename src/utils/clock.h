// Clock: the wall clock as a seam, so refresh intervals are testable without waiting.
#pragma once

#include <chrono>

namespace mirebeck::utils {

using TimePoint = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
};

// The real wall clock; lives for the whole process.
const Clock& SystemClock();

}  // namespace mirebeck::utils
