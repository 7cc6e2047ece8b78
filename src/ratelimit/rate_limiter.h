// RateLimiter: a token bucket. It holds at most `size` tokens, starts full and
// gains one token per `interval`; a caller takes a token or is refused at
// once, never made to wait.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "utils/duration.h"
#include "utils/mutex.h"
#include "utils/result.h"

namespace mirebeck::ratelimit {

inline const Sentinel kLimitNotPositive{"limit must be greater than zero"};
inline const Sentinel kInvalidLimit{"invalid limit"};
inline const Sentinel kRateLimited{"rate limited"};

// Who adds the tokens: the limiter's own timer thread, or only explicit
// Tick calls (tests step time by hand).
enum class Refill { Timer, Manual };

class RateLimiter {
  struct Key {};  // only NewRateLimiter builds limiters

 public:
  RateLimiter(Key, utils::Duration interval, std::int64_t size);
  // Stops and joins the timer thread.
  ~RateLimiter();
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // Takes one token: Ok, or kRateLimited when the bucket is empty. Never
  // blocks and never allocates.
  Status Get();

  // Adds the tokens of `ticks` timer ticks; whatever would overfill the
  // bucket is dropped.
  void Tick(std::int64_t ticks = 1);

  utils::Duration Interval() const { return limit_; }
  std::int64_t Size() const { return size_; }
  // The tokens in the bucket at this moment.
  std::int64_t Available() const { return tokens_.load(std::memory_order_relaxed); }

 private:
  friend Result<std::shared_ptr<RateLimiter>> NewRateLimiter(utils::Duration, std::int64_t, Refill);
  void runTimer() EXCLUDES(mu_);

  std::atomic<std::int64_t> tokens_;
  const utils::Duration limit_;
  const std::int64_t size_;
  const Error rateLimited_;  // built once so that a refusal costs no allocation

  utils::Mutex mu_;
  utils::CondVar wake_;
  bool stop_ GUARDED_BY(mu_) = false;
  std::thread ticker_;
};

// A full bucket of `size` tokens refilled every `interval`. Fails with
// kLimitNotPositive for a size below 1 (checked first) and kInvalidLimit for
// an interval that is not positive.
Result<std::shared_ptr<RateLimiter>> NewRateLimiter(utils::Duration interval, std::int64_t size,
                                                    Refill refill = Refill::Timer);

}  // namespace mirebeck::ratelimit
