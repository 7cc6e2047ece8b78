#include "ratelimit/rate_limiter.h"

#include <algorithm>
#include <system_error>

namespace mirebeck::ratelimit {

namespace {
// Bounds of one wait of the timer thread. Below a millisecond the thread
// wakes once per millisecond and adds every tick that passed meanwhile, so a
// tiny interval never makes it spin; a long interval is waited for in pieces,
// so no deadline ever overflows the clock.
constexpr utils::Duration kMinWait = std::chrono::milliseconds(1);
constexpr utils::Duration kMaxWait = std::chrono::hours(1);
}  // namespace

RateLimiter::RateLimiter(Key, utils::Duration interval, std::int64_t size)
    : tokens_(size), limit_(interval), size_(size), rateLimited_(Error::From(kRateLimited)) {}

RateLimiter::~RateLimiter() {
  {
    utils::MutexLock lock(mu_);
    stop_ = true;
  }
  wake_.SignalAll();
  if (ticker_.joinable()) ticker_.join();
}

// The count guards no other data, so relaxed order is enough: every change is
// one atomic read-modify-write, which keeps it within [0, size].
Status RateLimiter::Get() {
  std::int64_t have = tokens_.load(std::memory_order_relaxed);
  while (have > 0) {
    if (tokens_.compare_exchange_weak(have, have - 1, std::memory_order_relaxed)) return Status::Ok();
  }
  return rateLimited_;
}

void RateLimiter::Tick(std::int64_t ticks) {
  if (ticks <= 0) return;
  std::int64_t have = tokens_.load(std::memory_order_relaxed);
  while (have < size_) {
    const std::int64_t next = have + std::min(ticks, size_ - have);
    if (tokens_.compare_exchange_weak(have, next, std::memory_order_relaxed)) return;
  }
}

void RateLimiter::runTimer() {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  const std::int64_t interval = limit_.count();
  std::int64_t ticksDone = 0;
  utils::MutexLock lock(mu_);
  while (!stop_) {
    const std::int64_t elapsed = std::chrono::duration_cast<utils::Duration>(Clock::now() - start).count();
    const std::int64_t ticksNow = elapsed / interval;
    if (ticksNow > ticksDone) {
      Tick(ticksNow - ticksDone);
      ticksDone = ticksNow;
    }
    // The next tick is due `interval` after the last one; ticksDone * interval
    // never exceeds elapsed, so none of this overflows.
    const std::int64_t sinceLastTick = elapsed - ticksDone * interval;
    const utils::Duration wait = std::clamp(utils::Duration(interval - sinceLastTick), kMinWait, kMaxWait);
    wake_.WaitFor(mu_, wait);
  }
}

Result<std::shared_ptr<RateLimiter>> NewRateLimiter(utils::Duration interval, std::int64_t size, Refill refill) {
  if (size <= 0) return Error::From(kLimitNotPositive);
  if (interval <= utils::Duration::zero()) return Error::From(kInvalidLimit);
  auto limiter = std::make_shared<RateLimiter>(RateLimiter::Key{}, interval, size);
  if (refill == Refill::Timer) {
    try {
      limiter->ticker_ = std::thread([raw = limiter.get()] { raw->runTimer(); });
    } catch (const std::system_error& e) {
      return Error::New(fmt::format("start rate limiter timer: {}", e.what()));
    }
  }
  return limiter;
}

}  // namespace mirebeck::ratelimit
