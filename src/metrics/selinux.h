// SelinuxCollector: whether SELinux is enabled and its configured and current
// enforcement modes, determined at construction and again on a scrape when
// more than 5 minutes have passed since the last determination.
//
// Every call may run concurrently; the probes read files and run commands
// with no lock held.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "logger/collector_log.h"
#include "metrics/cached_reading.h"
#include "metrics/collector.h"
#include "metrics/selinux_probes.h"
#include "metrics/selinux_state.h"
#include "prom/desc.h"
#include "prom/metric.h"
#include "utils/clock.h"
#include "utils/result.h"

namespace mirebeck::metrics {

// loadSELinuxState's only error: SELinux is not available on the host.
inline const Sentinel kSELinuxNotSupported{"SELinux not supported on this system"};

struct SelinuxOptions {
  SELinuxPaths paths;
  const utils::Clock* clock = &utils::SystemClock();
  // Receives the collector log's lines; standard output when empty.
  logger::CollectorLog::Writer logWriter;
};

class SelinuxCollector final : public Collector {
 public:
  // Builds the collector and determines the state; an error of that is logged
  // ("Initial SELinux state load failed") and the collector returned all the
  // same. Fails only when a descriptor cannot be built.
  static Result<std::shared_ptr<SelinuxCollector>> New(SelinuxOptions opts = {});

  void Collect(prom::MetricSink& sink) override;
  void Describe(prom::DescSink& sink) override;
  // Emits the three gauges of the held state; always succeeds.
  Status Update(prom::MetricSink& sink) override;

  SELinuxStatus GetSELinuxStatus() const;
  SELinuxMode GetConfigMode() const;
  SELinuxMode GetCurrentMode() const;
  SELinuxState GetState() const;

  // Use New(); public only for std::make_shared.
  explicit SelinuxCollector(SelinuxOptions opts);

 private:
  // One determination: the state and its three gauges, built with it.
  struct Determination {
    SELinuxState state;
    std::vector<prom::MetricPtr> metrics;
  };
  using StateReading = CachedReading<Determination>;

  void initializeDescriptors();
  StateReading::Refreshed loadSELinuxState() const;
  StateReading::Refreshed refreshSELinuxState() const;
  std::shared_ptr<const Determination> buildDetermination(SELinuxStatus status, SELinuxMode configMode,
                                                          SELinuxMode currentMode,
                                                          std::optional<utils::TimePoint> updated) const;

  prom::DescPtr configModeDesc_;
  prom::DescPtr currentModeDesc_;
  prom::DescPtr enabledDesc_;
  logger::CollectorLog logger_;
  const utils::Clock& clock_;
  const SELinuxProbes probes_;
  std::optional<Error> initError_;

  // Every determination restarts the 5 minutes, whatever its outcome; they
  // are counted from construction until the first one.
  StateReading state_;
};

// The collector as registered at program load: the host's own files.
Result<std::shared_ptr<Collector>> NewSelinuxCollector();

}  // namespace mirebeck::metrics
