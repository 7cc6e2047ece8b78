/*
 * Provides the one process-wide Clock, which asks the system clock anew at each call of Now.
 */
#include "utils/clock.h"

namespace mirebeck::utils {

namespace {
class RealClock final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::system_clock::now(); }
};
}  // namespace

const Clock& SystemClock() {
  static const RealClock clock;
  return clock;
}

}  // namespace mirebeck::utils
