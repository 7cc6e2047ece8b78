/*
 * Wraps a shared rate limiter in a middleware step that refuses a request when the limiter returns
 * an error, and builds that step from the options.
 */
#include "server/ratelimit_middleware.h"

#include "logger/service_log.h"

namespace mirebeck::server {

HandlerFunc Ratelimit(std::shared_ptr<ratelimit::RateLimiter> limiter) {
  logger::Infof("ratelimit middleware init");
  logger::Debugf("ratelimit middleware init rateLimitInterval: {}, rateLimitSize: {}\n",
                 utils::FormatDuration(limiter->Interval()), limiter->Size());
  // The move comes after the log call above, which still reads the limiter.
  return [limiter = std::move(limiter)](Request& r) {
    if (Status st = limiter->Get(); !st.ok()) {
      // Set before Fail, which takes the body text from it.
      r.error = st.error();
      r.Fail(429);
    }
  };
}

std::optional<HandlerFunc> RatelimitFromOptions(bool useRatelimit, utils::Duration interval, std::int64_t size) {
  if (!useRatelimit) return std::nullopt;
  auto limiter = ratelimit::NewRateLimiter(interval, size);
  if (!limiter.ok()) {
    logger::Errorf("ratelimit middleware init error: {}", limiter.error());
    return std::nullopt;
  }
  return Ratelimit(std::move(*limiter));
}

}  // namespace mirebeck::server
