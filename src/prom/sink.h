// MetricSink and DescSink: where collectors deliver metrics and descriptors.
//
// A collector calls Send on the thread that called it, any number of times.
#pragma once

#include <vector>

#include "prom/desc.h"
#include "prom/metric.h"

namespace mirebeck::prom {

class MetricSink {
 public:
  virtual ~MetricSink() = default;
  virtual void Send(MetricPtr metric) = 0;
};

class DescSink {
 public:
  virtual ~DescSink() = default;
  virtual void Send(DescPtr desc) = 0;
};

// Sinks that keep what they receive, in order.
class VectorMetricSink final : public MetricSink {
 public:
  void Send(MetricPtr metric) override { metrics.push_back(std::move(metric)); }
  std::vector<MetricPtr> metrics;
};

class VectorDescSink final : public DescSink {
 public:
  void Send(DescPtr desc) override { descs.push_back(std::move(desc)); }
  std::vector<DescPtr> descs;
};

}  // namespace mirebeck::prom
