// MetricSink and DescSink: where collectors deliver metrics and descriptors.
//
// A collector calls Send on the thread that called it, any number of times.
// A collector that caches many metrics can hand them over by reference with
// their owner (SendBlock, SendList): a sink that keeps them keeps the owner
// instead of one reference per metric.
#pragma once

#include <memory>
#include <span>
#include <vector>

#include "prom/desc.h"
#include "prom/metric.h"

namespace mirebeck::prom {

class MetricSink {
 public:
  virtual ~MetricSink() = default;
  virtual void Send(MetricPtr metric) = 0;
  // Metrics held by value in a block that `owner` keeps alive.
  virtual void SendBlock(const std::shared_ptr<const void>& owner, std::span<const ConstMetric> metrics) {
    for (const ConstMetric& m : metrics) Send(MetricPtr(owner, &m));
  }
  // Metrics listed in a cache that `owner` keeps alive, unchanged while it lives.
  virtual void SendList(const std::shared_ptr<const void>& owner, std::span<const MetricPtr> metrics) {
    (void)owner;
    for (const MetricPtr& m : metrics) Send(m);
  }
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
