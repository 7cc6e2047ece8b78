/*
 * Tests the rate limit step alone, inside a Server, and as built from options. The limiters of the
 * first two tests are refilled by hand, so a bucket of one token gives a fixed sequence: the first
 * request passes, the second is refused, and a Tick lets the next one through. The last test reads
 * the service log from standard error to see why a step was or was not built.
 */
#include "server/ratelimit_middleware.h"

#include <gtest/gtest.h>

#include "logger/service_log.h"
#include "prom/registry.h"
#include "server/server.h"

namespace mirebeck::server {
namespace {

using namespace std::chrono_literals;

// GoogleTest allows ASSERT only in functions that return void, so a failure is recorded with
// EXPECT and handed on as nullptr. Callers must assert on the result before they use it.
std::shared_ptr<ratelimit::RateLimiter> ManualLimiter(std::int64_t size) {
  auto limiter = ratelimit::NewRateLimiter(1s, size, ratelimit::Refill::Manual);
  EXPECT_TRUE(limiter.ok());
  return limiter.ok() ? *limiter : nullptr;
}

http::HttpRequest Get(const std::string& path) {
  http::HttpRequest req;
  req.method = "GET";
  req.target = path;
  req.path = path;
  return req;
}

void ExpectRefused(http::ResponseWriter& w) {
  EXPECT_EQ(w.StatusCode(), 429);
  EXPECT_EQ(w.HeaderFields().Get("Content-Type"), "text/html");
  EXPECT_EQ(w.Body(), "rate limited");
}

TEST(RatelimitTest, StepPassesWithATokenAndAnswers429Without) {
  auto limiter = ManualLimiter(1);
  ASSERT_NE(limiter, nullptr);
  const HandlerFunc step = Ratelimit(limiter);
  const std::vector<HandlerFunc> handlers;
  const http::HttpRequest req = Get("/metrics");

  http::ResponseWriter first;
  Request r1 = NewRequest(req, first, handlers);
  step(r1);
  EXPECT_FALSE(r1.error.has_value());
  // A step that lets the request pass must leave the response untouched, since whatever runs after
  // it still has to write the answer.
  EXPECT_FALSE(first.Written());

  http::ResponseWriter second;
  Request r2 = NewRequest(req, second, handlers);
  step(r2);
  ASSERT_TRUE(r2.error.has_value());
  // The error has to match the limiter's own kRateLimited value, not just carry the same text.
  EXPECT_TRUE(r2.error->Is(ratelimit::kRateLimited));
  ExpectRefused(second);
}

TEST(RatelimitTest, OnlyTheMetricsPathIsLimited) {
  auto limiter = ManualLimiter(1);
  ASSERT_NE(limiter, nullptr);
  Server srv("mirebeck", "1.2.3", std::make_shared<prom::MetricsRegistry>());
  srv.Use({Ratelimit(limiter)});

  http::ResponseWriter first;
  srv.ServeHTTP(Get("/metrics"), first);
  EXPECT_EQ(first.StatusCode(), 200);

  http::ResponseWriter refused;
  srv.ServeHTTP(Get("/metrics"), refused);
  ExpectRefused(refused);

  http::ResponseWriter health;
  // Asked while the bucket is still empty, before the Tick, so the 200 shows that the health
  // answer needs no token.
  srv.healthzHandler(Get("/healthz"), health);
  EXPECT_EQ(health.StatusCode(), 200);
  EXPECT_EQ(health.Body(), "{\"status\":\"ok\",\"message\":\"mirebeck is running normally.\"}\n");

  limiter->Tick();
  http::ResponseWriter afterTick;
  srv.ServeHTTP(Get("/metrics"), afterTick);
  EXPECT_EQ(afterTick.StatusCode(), 200);
}

TEST(RatelimitFromOptionsTest, BuildsTheStepOrLogsWhyNot) {
  struct Case {
    const char* name;
    bool use;
    utils::Duration interval;
    std::int64_t size;
    bool wantStep;
    std::vector<std::string> wantLog;  // substrings of what the service log shows
  };
  // The switch is looked at first: when off, bad values are neither checked nor logged. When on,
  // the size is checked before the interval, so -1s with -1 reports only the limit that must be
  // greater than zero.
  const Case cases[] = {
      {"off", false, 1s, 100, false, {}},
      {"off ignores bad values", false, 0s, 0, false, {}},
      {"zero size", true, 1s, 0, false, {"ratelimit middleware init error: limit must be greater than zero"}},
      {"zero interval", true, 0s, 5, false, {"ratelimit middleware init error: invalid limit"}},
      {"both bad", true, -1s, -1, false, {"ratelimit middleware init error: limit must be greater than zero"}},
      {"defaults",
       true,
       1s,
       100,
       true,
       {"ratelimit middleware init", "ratelimit middleware init rateLimitInterval: 1s, rateLimitSize: 100"}},
      {"odd interval", true, 90s, 3, true, {"rateLimitInterval: 1m30s, rateLimitSize: 3"}},
  };
  // The level is not local to this test, so the last line sets it to "info" for the tests that
  // follow.
  logger::SetLevelWord("debug");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStderr();
    const std::optional<HandlerFunc> step = RatelimitFromOptions(c.use, c.interval, c.size);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(step.has_value(), c.wantStep);
    // An empty wantLog is a demand for silence, not a skipped check.
    if (c.wantLog.empty()) {
      EXPECT_EQ(log, "");
    }
    for (const std::string& want : c.wantLog) EXPECT_NE(log.find(want), std::string::npos) << log;
    if (!c.wantStep) {
      // Without a step neither of the set-up messages appears.
      std::string rest = log;
      const std::string initError = "ratelimit middleware init error";
      // The set-up messages begin with the same words as the error, so a plain search would find
      // them inside it. Each pass cuts out one error prefix and shortens rest, until none is left
      // and the loop ends.
      for (std::size_t at; (at = rest.find(initError)) != std::string::npos;) rest.erase(at, initError.size());
      EXPECT_EQ(rest.find("ratelimit middleware init"), std::string::npos) << log;
    }
  }
  logger::SetLevelWord("info");
}

}  // namespace
}  // namespace mirebeck::server
