// Collector: the interface every host collector implements.
#pragma once

#include "exporter/metric.h"
#include "prom/sink.h"
#include "utils/result.h"

namespace mirebeck::metrics {

class Collector : public exporter::Metric {
 public:
  // Emits the collector's current metrics; the only call the framework makes.
  void Collect(prom::MetricSink& sink) override = 0;
  // Emits the collector's descriptors.
  virtual void Describe(prom::DescSink& sink) = 0;
  // Refreshes as needed and emits; called by the collector's own Collect.
  virtual Status Update(prom::MetricSink& sink) = 0;
};

}  // namespace mirebeck::metrics
