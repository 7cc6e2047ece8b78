// PlaceholderCollector: a collector that emits nothing, standing in for one
// that is not built yet.
#pragma once

#include "metrics/collector.h"

namespace mirebeck::metrics {

class PlaceholderCollector final : public Collector {
 public:
  void Collect(prom::MetricSink& sink) override { (void)Update(sink); }
  void Describe(prom::DescSink&) override {}
  Status Update(prom::MetricSink&) override { return Status::Ok(); }
};

}  // namespace mirebeck::metrics
