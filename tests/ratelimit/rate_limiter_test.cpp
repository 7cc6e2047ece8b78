/*
 * Tests a token bucket that starts full, gives out one token per successful Get and gains one per
 * tick up to its size. Most tests use ManualLimiter, where time passes only through Tick, so the
 * exact token count is known at each step. The tests with a real timer check only bounds and that
 * a token arrives at all, because the number of ticks depends on the machine. The concurrent tests
 * count granted tokens or watch Available from several threads.
 */
#include "ratelimit/rate_limiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>
#include <vector>

namespace mirebeck::ratelimit {
namespace {

using namespace std::chrono_literals;
constexpr std::int64_t kMaxInt64 = std::numeric_limits<std::int64_t>::max();

// The interval of 1s has no effect on the counts, since Refill::Manual leaves the ticks to the
// test. A failure is recorded and null returned, because ASSERT macros cannot be used in a
// function that returns a value; callers check for null first.
std::shared_ptr<RateLimiter> ManualLimiter(std::int64_t size) {
  auto limiter = NewRateLimiter(1s, size, Refill::Manual);
  if (!limiter.ok()) {
    ADD_FAILURE() << limiter.error().Message();
    return nullptr;
  }
  return *limiter;
}

TEST(NewRateLimiterTest, RejectsSizesAndIntervalsBelowOne) {
  struct Case {
    const char* name;
    utils::Duration interval;
    std::int64_t size;
    const Sentinel& want;
  };
  // The smallest int64 and the smallest duration are included because they have no positive
  // counterpart: a check that negated its input would overflow on them.
  const Case cases[] = {
      {"zero size", 1s, 0, kLimitNotPositive},
      {"negative size", 1s, -5, kLimitNotPositive},
      {"smallest size", 1s, std::numeric_limits<std::int64_t>::min(), kLimitNotPositive},
      {"size is checked first", 0s, 0, kLimitNotPositive},
      {"zero interval", 0s, 5, kInvalidLimit},
      {"negative interval", -1s, 5, kInvalidLimit},
      {"most negative interval", utils::Duration::min(), 5, kInvalidLimit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto limiter = NewRateLimiter(c.interval, c.size);
    ASSERT_FALSE(limiter.ok());
    EXPECT_TRUE(limiter.error().Is(c.want));
    // The message has to be exactly the sentinel's text, with nothing added about the rejected
    // value.
    EXPECT_EQ(limiter.error().Message(), c.want.text);
  }
}

TEST(RateLimiterTest, SizeOneRefusesUntilTheNextTick) {
  auto limiter = ManualLimiter(1);
  ASSERT_NE(limiter, nullptr);
  EXPECT_TRUE(limiter->Get().ok());
  Status refused = limiter->Get();
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().Is(kRateLimited));
  EXPECT_EQ(refused.error().Message(), "rate limited");
  limiter->Tick();
  EXPECT_TRUE(limiter->Get().ok());
  // One tick brought back one token, which the call above used up.
  EXPECT_FALSE(limiter->Get().ok());
}

TEST(RateLimiterTest, BurstOfTheSizeThenRefusal) {
  auto limiter = ManualLimiter(100);
  ASSERT_NE(limiter, nullptr);
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(limiter->Get().ok()) << "scrape " << i;
  EXPECT_FALSE(limiter->Get().ok());
}

TEST(RateLimiterTest, LongIdleTimeFillsOnlyToTheSize) {
  auto limiter = ManualLimiter(3);
  ASSERT_NE(limiter, nullptr);
  for (int i = 0; i < 1000; ++i) limiter->Tick();
  EXPECT_EQ(limiter->Available(), 3);
  // The bucket is already full, so adding the ticks to its 3 tokens would overflow. The cap has to
  // be applied without forming that sum.
  limiter->Tick(kMaxInt64);
  EXPECT_EQ(limiter->Available(), 3);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(limiter->Get().ok());
  EXPECT_FALSE(limiter->Get().ok());

  // One token per tick, and nothing from ticks that are not positive.
  limiter->Tick(0);
  // The bucket is empty at this point, so a tick that wrongly added or removed tokens would show
  // up in Available.
  limiter->Tick(-7);
  EXPECT_EQ(limiter->Available(), 0);
  // Two ticks on an empty bucket of size 3 stay below the cap, so the exact gain is visible.
  limiter->Tick(2);
  EXPECT_EQ(limiter->Available(), 2);
}

TEST(RateLimiterTest, LargestSizeDoesNotOverflow) {
  auto limiter = ManualLimiter(kMaxInt64);
  ASSERT_NE(limiter, nullptr);
  EXPECT_EQ(limiter->Available(), kMaxInt64);
  // Taking one token leaves room for exactly one. The largest possible tick then has to fill that
  // one place instead of wrapping round to a negative count.
  EXPECT_TRUE(limiter->Get().ok());
  limiter->Tick(kMaxInt64);
  EXPECT_EQ(limiter->Available(), kMaxInt64);
}

TEST(RateLimiterTest, TimerRefillsTheBucket) {
  auto limiter = NewRateLimiter(1ms, 2);
  ASSERT_TRUE(limiter.ok());
  EXPECT_EQ((*limiter)->Interval(), 1ms);
  EXPECT_EQ((*limiter)->Size(), 2);
  while ((*limiter)->Get().ok()) {
  }
  // Liveness only: a token arrives eventually.
  const auto giveUp = std::chrono::steady_clock::now() + 30s;
  // How soon the token comes is not checked, so a slow machine passes. The limit of 30 seconds
  // only keeps the test from hanging when the timer never fires.
  while (!(*limiter)->Get().ok()) {
    ASSERT_LT(std::chrono::steady_clock::now(), giveUp) << "the timer never added a token";
    std::this_thread::sleep_for(1ms);
  }
}

TEST(RateLimiterTest, ExtremeIntervalsKeepTheBucketBounded) {
  // The longest interval never ticks within a test: the bucket only empties.
  auto slow = NewRateLimiter(utils::Duration::max(), 2);
  ASSERT_TRUE(slow.ok());
  EXPECT_TRUE((*slow)->Get().ok());
  EXPECT_TRUE((*slow)->Get().ok());
  // Adding the longest duration to the current time would overflow. A deadline that wrapped into
  // the past would refill at once, and this third call would succeed.
  EXPECT_FALSE((*slow)->Get().ok());

  // The shortest interval refills as fast as the timer wakes, never beyond the size.
  auto fast = NewRateLimiter(1ns, 4);
  ASSERT_TRUE(fast.ok());
  for (int i = 0; i < 200; ++i) {
    (void)(*fast)->Get();
    // Whether Get succeeded depends on the timer, so its result is ignored. What must hold at any
    // moment is a count from 0 to 4.
    const std::int64_t have = (*fast)->Available();
    ASSERT_GE(have, 0);
    ASSERT_LE(have, 4);
    std::this_thread::sleep_for(100us);
  }
}

// Threads racing for tokens while ticks arrive: the tokens granted never
// exceed the initial bucket plus the ticks, and nothing is handed out twice.
TEST(RateLimiterConcurrentTest, ConcurrentGetNeverHandsOutMoreTokensThanExist) {
  constexpr std::int64_t kSize = 1000;
  constexpr int kThreads = 8;
  // Together the threads make 8 * 400 = 3200 tries, more than the 1300 tokens that can exist with
  // 300 ticks, so the bucket is bound to run out.
  constexpr int kTriesPerThread = 400;
  for (const int ticks : {0, 300}) {
    SCOPED_TRACE(ticks);
    auto limiter = ManualLimiter(kSize);
    // This check stands before any thread starts. Returning from the test with running threads in
    // the vector would end the whole process.
    ASSERT_NE(limiter, nullptr);
    std::atomic<std::int64_t> granted{0};
    std::atomic<bool> outOfBounds{false};
    // Holds the threads back until all have been created, so that their calls overlap.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < kTriesPerThread; ++i) {
          if (limiter->Get().ok()) granted.fetch_add(1);
          // Other threads may have changed the count since the Get above, so only its range can be
          // checked here.
          const std::int64_t have = limiter->Available();
          if (have < 0 || have > kSize) outOfBounds = true;
        }
      });
    }
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < ticks; ++i) limiter->Tick();
    });
    go = true;
    // The lambdas refer to locals of this loop pass, so all threads must be joined before the pass
    // ends and before the totals are read.
    for (auto& t : threads) t.join();

    EXPECT_FALSE(outOfBounds.load());
    // Every try beyond the tokens that exist fails, so the first kSize always succeed.
    EXPECT_GE(granted.load(), kSize);
    // This is an upper bound and not an equality, because a tick that finds the bucket full is
    // lost. With 300 ticks, granted and remaining tokens come to at most 1300.
    EXPECT_LE(granted.load() + limiter->Available(), kSize + ticks);
    // Without ticks the result is exact: 1000 of the 3200 tries succeed and the bucket ends empty.
    if (ticks == 0) {
      EXPECT_EQ(granted.load(), kSize);
      EXPECT_EQ(limiter->Available(), 0);
    }
  }
}

TEST(RateLimiterConcurrentTest, ConcurrentGetWithRunningTimer) {
  constexpr std::int64_t kSize = 50;
  // The number of timer ticks is unknown, so granted tokens are not counted. The 8000 calls only
  // check that the count stays between 0 and 50 while the timer refills.
  auto limiter = NewRateLimiter(1us, kSize);
  ASSERT_TRUE(limiter.ok());
  std::atomic<bool> outOfBounds{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        (void)(*limiter)->Get();
        const std::int64_t have = (*limiter)->Available();
        if (have < 0 || have > kSize) outOfBounds = true;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(outOfBounds.load());
}

}  // namespace
}  // namespace mirebeck::ratelimit
