// The rate-limiting step of the metrics path: a scrape takes a token from the
// limiter or is answered 429 "rate limited" and goes no further.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "ratelimit/rate_limiter.h"
#include "server/request.h"
#include "utils/duration.h"

namespace mirebeck::server {

// Logs that the step is set up (with the limiter's interval and size at
// debug) and returns it.
HandlerFunc Ratelimit(std::shared_ptr<ratelimit::RateLimiter> limiter);

// The step the command-line options ask for: none when rate limiting is off,
// and none when the limiter cannot be built from the options (that error is
// logged and scrapes stay unlimited).
std::optional<HandlerFunc> RatelimitFromOptions(bool useRatelimit, utils::Duration interval, std::int64_t size);

}  // namespace mirebeck::server
