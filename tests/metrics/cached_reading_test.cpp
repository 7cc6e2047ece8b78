/*
 * Checks how a cache with an age limit decides when to read again, what it keeps when a read
 * fails, and how threads share a read. Each test hands the reading a callable that returns a
 * snapshot and a status, moves a fake clock by hand, and compares the outcome of RefreshIfStale
 * with the number of reads made. That outcome is empty when the held value was still fresh. Later
 * tests add threads, where GatedRead keeps one read open while other callers arrive, so the
 * overlap is arranged and not left to luck.
 */
#include "metrics/cached_reading.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_clock.h"
#include "utils/error.h"

namespace mirebeck::metrics {
namespace {

using namespace std::chrono_literals;

inline const Sentinel kReadFailed{"read failed"};

constexpr utils::Duration kInterval = 5min;

struct Value {
  int n = 0;
};
using Reading = CachedReading<Value>;

// A read function that counts its calls and publishes 1, 2, 3, ... (or fails
// when told to).
struct CountingRead {
  std::atomic<int> reads{0};
  std::atomic<bool> fail{false};
  // Has no lock, unlike the atomics beside it, so this functor suits tests whose reads do not
  // overlap.
  std::vector<Reading::SnapshotPtr> held;  // what each read was given

  Reading::Refreshed operator()(const Reading::SnapshotPtr& h) {
    const int n = ++reads;
    held.push_back(h);
    // The number is taken before this check, so a failed read uses one up: success, failure,
    // success publishes 1 and then 3.
    if (fail) return {nullptr, Error::From(kReadFailed)};
    return {std::make_shared<const Value>(Value{n}), Status::Ok()};
  }
};

class CachedReadingTest : public ::testing::Test {
 protected:
  testing::FakeClock clock_;
  CountingRead read_;
  // Wraps read_ by reference: its atomics make it impossible to copy, and the counts must land in
  // the fixture's own object.
  auto reader() {
    return [this](const Reading::SnapshotPtr& h) { return read_(h); };
  }
};

TEST_F(CachedReadingTest, StaleOnlyStrictlyPastTheIntervalOrWhenTheClockStepsBack) {
  const utils::TimePoint last = clock_.Now();
  struct Case {
    const char* name;
    utils::Duration since;  // now - last
    bool stale;
  };
  const Case cases[] = {
      {"same instant", 0ns, false},
      {"within the interval", kInterval - 1ns, false},
      {"exactly the interval", kInterval, false},
      {"one nanosecond past", kInterval + 1ns, true},
      {"long past", 24h, true},
      {"clock one nanosecond back", -1ns, true},
      {"clock an hour back", -1h, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsStale(last, last + c.since, kInterval), c.stale) << c.name;

    // The same rule through the helper: a refresh at `last`, then a caller at
    // `last + since` reads again only when stale.
    testing::FakeClock clock(last);
    // A new counter for each case lets the totals below be absolute: 1 for the forced read, 2 if
    // the staleness check caused another.
    CountingRead read;
    Reading r(kInterval, clock, Reading::Counts::EveryRefresh);
    auto fn = [&read](const Reading::SnapshotPtr& h) { return read(h); };
    // Reads whatever the age and, with the clock still at `last`, makes `last` the time from which
    // the age is measured.
    ASSERT_TRUE(r.RefreshNow(fn).ok());
    clock.Set(last + c.since);
    const auto outcome = r.RefreshIfStale(fn);
    EXPECT_EQ(outcome.has_value(), c.stale) << c.name;
    EXPECT_EQ(read.reads, c.stale ? 2 : 1) << c.name;
  }
  EXPECT_TRUE(IsStale(std::nullopt, last, kInterval)) << "never refreshed";
}

TEST_F(CachedReadingTest, ARefreshedReadingStaysFreshUntilTheIntervalHasPassed) {
  Reading r(kInterval, clock_, Reading::Counts::EveryRefresh);
  // No initial value was passed, so there is a null snapshot until the first refresh succeeds.
  EXPECT_EQ(r.Current(), nullptr);
  const auto refreshed = r.RefreshIfStale(reader());
  ASSERT_TRUE(refreshed.has_value() && refreshed->ok());
  // Three steps of 75 s bring the age to 225 s, and a call that finds the value fresh must not
  // restart the count.
  for (int i = 0; i < 3; ++i) {
    clock_.Advance(kInterval / 4);
    EXPECT_FALSE(r.RefreshIfStale(reader()).has_value());
  }
  EXPECT_EQ(read_.reads, 1);
  EXPECT_EQ(r.Current()->n, 1);
  // The fourth quarter brings the age to exactly 300 s, and the extra nanosecond takes it past the
  // limit.
  clock_.Advance(kInterval / 4 + 1ns);
  EXPECT_TRUE(r.RefreshIfStale(reader()).has_value());
  EXPECT_EQ(r.Current()->n, 2);
}

TEST_F(CachedReadingTest, ACountStartingAtConstructionDelaysTheFirstRefresh) {
  // The last argument is the time the age counts from, so the initial -1 is treated like a value
  // read at that moment.
  Reading r(kInterval, clock_, Reading::Counts::EveryRefresh, std::make_shared<const Value>(Value{-1}), clock_.Now());
  clock_.Advance(kInterval);
  EXPECT_FALSE(r.RefreshIfStale(reader()).has_value());
  EXPECT_EQ(r.Current()->n, -1);
  clock_.Advance(1ns);
  EXPECT_TRUE(r.RefreshIfStale(reader()).has_value());
  EXPECT_EQ(r.Current()->n, 1);
}

TEST_F(CachedReadingTest, AFailedRefreshCountsOnlyWhenTheOwnerSaysSo) {
  for (const auto counts : {Reading::Counts::EveryRefresh, Reading::Counts::SuccessOnly}) {
    const bool every = counts == Reading::Counts::EveryRefresh;
    CountingRead read;
    auto fn = [&read](const Reading::SnapshotPtr& h) { return read(h); };
    Reading r(kInterval, clock_, counts);
    ASSERT_TRUE(r.RefreshNow(fn).ok());
    // Kept as a pointer, so the check after the failure proves that the same object is held and
    // not merely an equal one.
    const auto first = r.Current();

    clock_.Advance(kInterval + 1ns);
    read.fail = true;
    const auto failed = r.RefreshIfStale(fn);
    ASSERT_TRUE(failed.has_value());
    ASSERT_FALSE(failed->ok());
    EXPECT_TRUE(failed->error().Is(kReadFailed));
    EXPECT_EQ(r.Current(), first) << "a refresh that publishes nothing keeps the held snapshot";

    // The next caller reads again only when the failure did not count.
    const auto next = r.RefreshIfStale(fn);
    EXPECT_EQ(next.has_value(), !every);
    // One success and one failure make 2 reads. Under SuccessOnly the failure leaves the old
    // refresh time in place, so the next call reads a third time.
    EXPECT_EQ(read.reads, every ? 2 : 3);

    // A success after failures counts in both cases.
    read.fail = false;
    // Needed for EveryRefresh, where the failed read restarted the count and the reading would
    // otherwise still be fresh.
    clock_.Advance(kInterval + 1ns);
    ASSERT_TRUE(r.RefreshIfStale(fn).has_value());
    EXPECT_FALSE(r.RefreshIfStale(fn).has_value());
  }
}

TEST_F(CachedReadingTest, SnapshotsNeverChangeOnceHandedOut) {
  // An initial value without a time. RefreshNow does not look at the age, so both calls below
  // read.
  Reading r(kInterval, clock_, Reading::Counts::EveryRefresh, std::make_shared<const Value>(Value{-1}));
  const Reading::SnapshotPtr initial = r.Current();
  ASSERT_TRUE(r.RefreshNow(reader()).ok());
  const Reading::SnapshotPtr first = r.Current();
  ASSERT_TRUE(r.RefreshNow(reader()).ok());

  // Each read is given the snapshot held when it started, and a reader's
  // own snapshot outlives its replacement, unchanged.
  ASSERT_EQ(read_.held.size(), 2u);
  EXPECT_EQ(read_.held[0], initial);
  EXPECT_EQ(read_.held[1], first);
  EXPECT_EQ(initial->n, -1);
  EXPECT_EQ(first->n, 1);
  EXPECT_EQ(r.Current()->n, 2);
  EXPECT_NE(r.Current(), first);
}

TEST_F(CachedReadingTest, AmendReplacesOnlyTheSnapshotItWasBasedOnAndKeepsTheCount) {
  Reading r(kInterval, clock_, Reading::Counts::EveryRefresh);
  ASSERT_TRUE(r.RefreshNow(reader()).ok());
  const auto base = r.Current();
  // Amend works as a compare and swap on the snapshot pointer. base is current here, so 10 goes
  // in; the second call offers base again, which 10 has replaced, so 20 is refused and 10 stays.
  EXPECT_TRUE(r.Amend(base, std::make_shared<const Value>(Value{10})));
  EXPECT_EQ(r.Current()->n, 10);
  EXPECT_FALSE(r.Amend(base, std::make_shared<const Value>(Value{20}))) << "based on a replaced snapshot";
  EXPECT_EQ(r.Current()->n, 10);

  clock_.Advance(kInterval);
  EXPECT_FALSE(r.RefreshIfStale(reader()).has_value()) << "an amendment is not a refresh";
  clock_.Advance(1ns);
  EXPECT_TRUE(r.RefreshIfStale(reader()).has_value());
}

// Holds a read until the test lets it finish.
class GatedRead {
 public:
  // The counters are updated before the entered latch is set, so a test woken by WaitUntilEntered
  // already sees this read in them. Both latches stay set, so once Open has been called later
  // reads pass straight through.
  Reading::Refreshed operator()(const Reading::SnapshotPtr&) {
    const int n = ++reads;
    const int now = ++inFlight;
    int seen = maxInFlight.load();
    // Raises the recorded maximum without a lock. A failed exchange reloads `seen`, so the loop
    // ends when this thread has stored its value or another has stored one at least as high.
    while (now > seen && !maxInFlight.compare_exchange_weak(seen, now)) {
    }
    entered_.set_value_once();
    gate_.wait();
    --inFlight;
    if (fail) return {nullptr, Error::From(kReadFailed)};
    return {std::make_shared<const Value>(Value{n}), Status::Ok()};
  }
  void WaitUntilEntered() { entered_.wait(); }
  void Open() {
    // Set before the gate is released, so a caller that returns because the read finished is sure
    // to see it as true.
    opened = true;
    gate_.open();
  }

  std::atomic<int> reads{0};
  std::atomic<int> inFlight{0};
  std::atomic<int> maxInFlight{0};
  std::atomic<bool> opened{false};
  // A plain bool, so it must be set before the threads that read it are started.
  bool fail = false;

 private:
  // A one-shot latch.
  class Latch {
   public:
    void set_value_once() {
      bool expected = false;
      // Setting a promise twice throws, and entered_ is signalled by each read, so only the first
      // call gets through.
      if (set_.compare_exchange_strong(expected, true)) promise_.set_value();
    }
    void open() { set_value_once(); }
    void wait() { future_.wait(); }

   private:
    std::promise<void> promise_;
    // Built from promise_, so it has to be declared after it. A shared future also lets several
    // threads wait at once.
    std::shared_future<void> future_ = promise_.get_future().share();
    std::atomic<bool> set_{false};
  };
  Latch entered_;
  Latch gate_;
};

TEST_F(CachedReadingTest, ConcurrentCallersShareTheRefreshInFlight) {
  for (const bool fail : {false, true}) {
    Reading r(kInterval, clock_, Reading::Counts::EveryRefresh);
    GatedRead read;
    read.fail = fail;
    auto fn = [&read](const Reading::SnapshotPtr& h) { return read(h); };

    std::optional<Status> firstOutcome;
    std::thread first([&] { firstOutcome = r.RefreshIfStale(fn); });
    // From here the first read is known to be running and cannot end before Open, so the callers
    // started below meet a refresh in flight.
    read.WaitUntilEntered();

    constexpr int kCallers = 8;
    std::vector<std::optional<Status>> outcomes(kCallers);
    std::vector<char> returnedAfterOpen(kCallers);  // not vector<bool>: written by several threads
    std::atomic<int> started{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i) {
      callers.emplace_back([&, i] {
        // Counted before the call, so the loop below knows only that each thread has begun; the
        // yields after it give them time to reach the wait.
        ++started;
        outcomes[i] = r.RefreshIfStale(fn);
        returnedAfterOpen[i] = read.opened.load();
      });
    }
    while (started.load() < kCallers) std::this_thread::yield();
    for (int i = 0; i < 100; ++i) std::this_thread::yield();  // let them reach the wait
    read.Open();
    first.join();
    for (auto& t : callers) t.join();

    // Holds for the failing round too: EveryRefresh counts a failure, so a caller that arrives
    // after it finds the reading fresh and does not retry.
    EXPECT_EQ(read.reads, 1) << "fail=" << fail;
    EXPECT_EQ(read.maxInFlight, 1);
    ASSERT_TRUE(firstOutcome.has_value());
    EXPECT_EQ(firstOutcome->ok(), !fail);
    for (int i = 0; i < kCallers; ++i) {
      // A caller that came while the read ran waited for it and took its
      // outcome; a later one found the reading fresh.
      EXPECT_TRUE(returnedAfterOpen[i]) << "caller " << i << " did not wait for the refresh in flight";
      if (!outcomes[i]) continue;
      EXPECT_EQ(outcomes[i]->ok(), !fail) << "caller " << i;
      if (fail) {
        EXPECT_TRUE(outcomes[i]->error().Is(kReadFailed));
      }
    }
    if (!fail) {
      EXPECT_EQ(r.Current()->n, 1);
    }
  }
}

TEST_F(CachedReadingTest, ConcurrentRefreshNowWaitsForTheRefreshInFlightAndThenReadsAgain) {
  Reading r(kInterval, clock_, Reading::Counts::EveryRefresh);
  GatedRead read;
  auto fn = [&read](const Reading::SnapshotPtr& h) { return read(h); };

  std::thread first([&] { (void)r.RefreshIfStale(fn); });
  read.WaitUntilEntered();
  // Unlike RefreshIfStale, a forced refresh may not settle for the outcome of the read it waited
  // for. The yields only make the overlap likely; a forced call that arrives late still reads once
  // more, so the counts below hold either way.
  std::thread forced([&] { EXPECT_TRUE(r.RefreshNow(fn).ok()); });
  for (int i = 0; i < 100; ++i) std::this_thread::yield();
  read.Open();
  first.join();
  forced.join();

  EXPECT_EQ(read.reads, 2);
  EXPECT_EQ(read.maxInFlight, 1) << "two reads ran at once";
  EXPECT_EQ(r.Current()->n, 2);
}

TEST_F(CachedReadingTest, ConcurrentScrapesAcrossManyIntervalsReadOncePerInterval) {
  Reading r(kInterval, clock_, Reading::Counts::EveryRefresh);
  constexpr int kThreads = 4;
  constexpr int kRounds = 50;
  std::atomic<int> reads{0};
  // The return type is spelled out because a lambda cannot deduce one from a braced list.
  auto fn = [&reads](const Reading::SnapshotPtr& held) -> Reading::Refreshed {
    const int n = ++reads;
    // Each snapshot follows the one it was read from.
    EXPECT_EQ(held ? held->n + 1 : 1, n);
    return {std::make_shared<const Value>(Value{n}), Status::Ok()};
  };
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // Of the 80 calls in a round, one reads and the others wait for it or find its value fresh,
      // so each thread then sees round + 1.
      threads.emplace_back([&] {
        for (int i = 0; i < 20; ++i) {
          (void)r.RefreshIfStale(fn);
          const auto s = r.Current();
          ASSERT_NE(s, nullptr);
          EXPECT_EQ(s->n, round + 1);
        }
      });
    }
    for (auto& t : threads) t.join();
    // The clock moves only after all threads of the round have joined, which ties one round to one
    // interval and makes 50 rounds give 50 reads.
    clock_.Advance(kInterval + 1ns);
  }
  EXPECT_EQ(reads, kRounds);
}

}  // namespace
}  // namespace mirebeck::metrics
