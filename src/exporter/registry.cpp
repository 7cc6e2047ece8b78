/*
 * Keeps a lock-guarded list of shared metrics in one process-wide registry, which is handed to
 * Prometheus as a single source; each scrape walks a snapshot of that list.
 */
#include "exporter/registry.h"

#include <cstdio>
#include <cstdlib>

namespace mirebeck::exporter {

void Registry::Register(std::shared_ptr<Metric> metric) {
  utils::WriterLock lock(mu_);
  metrics_.push_back(std::move(metric));
}

std::vector<std::shared_ptr<Metric>> Registry::GetMetrics() const {
  utils::ReaderLock lock(mu_);
  return metrics_;
}

void Registry::Describe(prom::DescSink&) {}

void Registry::Collect(prom::MetricSink& sink) {
  // GetMetrics has released its lock before the first call, so a member may register metrics from
  // its own Collect; they join the next scrape.
  for (const auto& m : GetMetrics()) m->Collect(sink);
}

const std::shared_ptr<Registry>& DefaultRegistry() {
  static const std::shared_ptr<Registry> registry = std::make_shared<Registry>();
  return registry;
}

void Register(std::shared_ptr<Metric> metric) {
  DefaultRegistry()->Register(std::move(metric));
}

void RegisterPrometheus(prom::MetricsRegistry& promReg) {
  Status st = promReg.Register(DefaultRegistry());
  if (!st.ok()) {
    std::fprintf(stderr, "%s\n", st.error().Message().c_str());
    std::abort();
  }
}

}  // namespace mirebeck::exporter
