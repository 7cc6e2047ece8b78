// CachedReading: what a collector read from the host, held as an immutable
// snapshot and read again when a scrape finds it stale. Every cached
// collector keeps its reading in one; the collector supplies only the read
// function and the records it logs.
//
// Stale means: no refresh has counted yet, strictly more than the interval
// has passed since the last one that did, or the clock is behind it. A wall
// clock that stepped back leaves the age of the reading unknown, so the
// reading is refreshed. Which refreshes count is the collector's (Counts).
//
// Every method may be called from any number of threads at once. One
// refresh runs at a time: a caller that finds the reading stale while
// another refreshes waits for that refresh and takes its outcome instead of
// reading again. The read function runs with no lock held; the helper's
// lock is held only to test the age and to take or publish a snapshot. A
// published snapshot never changes: a reader keeps its own as long as it
// likes, and the last holder frees it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "utils/clock.h"
#include "utils/duration.h"
#include "utils/mutex.h"
#include "utils/result.h"
#include "utils/thread_annotations.h"

namespace mirebeck::metrics {

// Whether something read at `last` (none: never) is stale at `now`.
inline bool IsStale(std::optional<utils::TimePoint> last, utils::TimePoint now, utils::Duration interval) {
  return !last || now < *last || now - *last > interval;
}

template <class Snapshot>
class CachedReading {
 public:
  using SnapshotPtr = std::shared_ptr<const Snapshot>;

  // Which refreshes restart the count toward staleness.
  enum class Counts {
    EveryRefresh,  // whatever its outcome
    SuccessOnly,   // a failed refresh is tried again by the next caller
  };

  // What one run of a read function hands back.
  struct Refreshed {
    SnapshotPtr snapshot;  // published when set; otherwise the held one stays
    Status status = Status::Ok();
  };

  // `initial` is held until a refresh publishes another (null: nothing yet).
  // `lastRefresh` is where the count toward staleness starts (none: stale).
  CachedReading(utils::Duration interval, const utils::Clock& clock, Counts counts, SnapshotPtr initial = nullptr,
                std::optional<utils::TimePoint> lastRefresh = std::nullopt)
      : interval_(interval), clock_(clock), counts_(counts), snapshot_(std::move(initial)), lastRefresh_(lastRefresh) {}

  CachedReading(const CachedReading&) = delete;
  CachedReading& operator=(const CachedReading&) = delete;

  SnapshotPtr Current() const EXCLUDES(mu_) {
    utils::MutexLock lock(mu_);
    return snapshot_;
  }

  // When the reading is stale, refreshes it with `read` (called with the
  // held snapshot, returning Refreshed), or waits for the refresh in flight,
  // and returns the status of that refresh. None when the reading is fresh.
  template <class Read>
  std::optional<Status> RefreshIfStale(Read&& read) EXCLUDES(mu_) {
    SnapshotPtr held;
    {
      utils::MutexLock lock(mu_);
      if (!IsStale(lastRefresh_, clock_.Now(), interval_)) return std::nullopt;
      if (refreshing_) return awaitRefresh();
      refreshing_ = true;
      held = snapshot_;
    }
    return publish(std::invoke(read, held));
  }

  // Refreshes now, whatever the age of the reading; a refresh in flight
  // finishes first. Returns the status of this refresh.
  template <class Read>
  Status RefreshNow(Read&& read) EXCLUDES(mu_) {
    SnapshotPtr held;
    {
      utils::MutexLock lock(mu_);
      while (refreshing_) refreshDone_.Wait(mu_);
      refreshing_ = true;
      held = snapshot_;
    }
    return publish(std::invoke(read, held));
  }

  // Publishes `next` if `basedOn` is still the snapshot held, and says
  // whether it did: for what a collector adds to its reading between
  // refreshes. The count toward staleness goes on as before.
  bool Amend(const SnapshotPtr& basedOn, SnapshotPtr next) EXCLUDES(mu_) {
    SnapshotPtr replaced;  // freed after the lock is released
    utils::MutexLock lock(mu_);
    if (snapshot_ != basedOn) return false;
    replaced = std::exchange(snapshot_, std::move(next));
    return true;
  }

 private:
  Status awaitRefresh() REQUIRES(mu_) {
    const std::uint64_t seen = finished_;
    while (finished_ == seen) refreshDone_.Wait(mu_);
    return lastStatus_;
  }

  Status publish(Refreshed refreshed) EXCLUDES(mu_) {
    SnapshotPtr replaced;  // freed after the lock is released
    utils::MutexLock lock(mu_);
    if (refreshed.snapshot) replaced = std::exchange(snapshot_, std::move(refreshed.snapshot));
    if (counts_ == Counts::EveryRefresh || refreshed.status.ok()) lastRefresh_ = clock_.Now();
    lastStatus_ = refreshed.status;
    ++finished_;
    refreshing_ = false;
    refreshDone_.SignalAll();
    return refreshed.status;
  }

  const utils::Duration interval_;
  const utils::Clock& clock_;
  const Counts counts_;

  mutable utils::Mutex mu_;
  utils::CondVar refreshDone_;
  SnapshotPtr snapshot_ GUARDED_BY(mu_);
  std::optional<utils::TimePoint> lastRefresh_ GUARDED_BY(mu_);
  bool refreshing_ GUARDED_BY(mu_) = false;
  std::uint64_t finished_ GUARDED_BY(mu_) = 0;  // refreshes finished so far
  Status lastStatus_ GUARDED_BY(mu_);           // of the last one
};

}  // namespace mirebeck::metrics
