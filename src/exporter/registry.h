// Registry: the one collector registry of the process.
//
// Collectors register while the program loads; every scrape calls them in
// registration order. The registry is itself a prom::MetricSource without
// declared descriptors, so its metrics are checked only by the gathering rules.
#pragma once

#include <memory>
#include <vector>

#include "exporter/metric.h"
#include "prom/collector.h"
#include "prom/registry.h"
#include "utils/result.h"
#include "utils/shared_mutex.h"

namespace mirebeck::exporter {

class Registry final : public prom::MetricSource {
 public:
  void Register(std::shared_ptr<Metric> metric) EXCLUDES(mu_);
  // A copy of the list as it stands; later registrations do not change it.
  std::vector<std::shared_ptr<Metric>> GetMetrics() const EXCLUDES(mu_);

  // Sends nothing (see the class comment).
  void Describe(prom::DescSink& sink) override;
  // Collects every member in order; no registry lock is held meanwhile.
  void Collect(prom::MetricSink& sink) override;

 private:
  mutable utils::SharedMutex mu_;
  std::vector<std::shared_ptr<Metric>> metrics_ GUARDED_BY(mu_);
};

// The process-wide registry, created on first use.
const std::shared_ptr<Registry>& DefaultRegistry();

// Register on the process-wide registry.
void Register(std::shared_ptr<Metric> metric);

// Registers the process-wide registry as the single collector of promReg;
// aborts the process when that fails.
void RegisterPrometheus(prom::MetricsRegistry& promReg);

}  // namespace mirebeck::exporter
