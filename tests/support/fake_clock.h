// FakeClock: a clock that moves only when the test says so.
#pragma once

#include <atomic>

#include "utils/clock.h"

namespace mirebeck::testing {

// Keeps the time as a tick count in one atomic, so a test can move it with Advance or Set while
// other threads call Now. The default start is 24 * 365 * 50 = 438,000 hours after the epoch.
class FakeClock final : public utils::Clock {
 public:
  explicit FakeClock(utils::TimePoint start = utils::TimePoint(std::chrono::hours(24 * 365 * 50)))
      : now_(start.time_since_epoch().count()) {}
  utils::TimePoint Now() const override { return utils::TimePoint(utils::TimePoint::duration(now_.load())); }
  template <class D>
  void Advance(D d) {
    now_ += std::chrono::duration_cast<utils::TimePoint::duration>(d).count();
  }
  void Set(utils::TimePoint t) { now_ = t.time_since_epoch().count(); }

 private:
  std::atomic<utils::TimePoint::duration::rep> now_;
};

}  // namespace mirebeck::testing
