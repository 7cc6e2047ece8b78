// Metric: anything the collector registry can ask to collect.
#pragma once

#include "prom/sink.h"

namespace mirebeck::exporter {

class Metric {
 public:
  virtual ~Metric() = default;
  // Emits the current metrics into the sink, on the calling thread.
  virtual void Collect(prom::MetricSink& sink) = 0;
};

}  // namespace mirebeck::exporter
