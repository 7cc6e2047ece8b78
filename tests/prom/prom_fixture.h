// Small builders shared by the metrics library tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "prom/collector.h"
#include "prom/desc.h"
#include "prom/metric.h"

namespace mirebeck::prom::testing {

// A collector that sends a fixed list of metrics, replaceable between scrapes.
class FixedCollector final : public MetricSource {
 public:
  explicit FixedCollector(std::vector<MetricPtr> metrics = {}) : metrics_(std::move(metrics)) {}
  // Sends no descriptors, so clashes among the metrics show up when gathering and not at
  // registration.
  void Describe(DescSink&) override {}
  void Collect(MetricSink& sink) override {
    // The list is copied under the lock and sent after its release, so the sink runs without mu_
    // held. A Set during a scrape shows from the next Collect on, and one scrape cannot mix two
    // lists.
    std::vector<MetricPtr> copy;
    {
      std::lock_guard lock(mu_);
      copy = metrics_;
    }
    for (auto& m : copy) sink.Send(m);
  }
  void Set(std::vector<MetricPtr> metrics) {
    std::lock_guard lock(mu_);
    metrics_ = std::move(metrics);
  }

 private:
  // Guards metrics_, which a test may replace while other threads collect.
  std::mutex mu_;
  std::vector<MetricPtr> metrics_;
};

// Goes through Desc::New, which can refuse its input. Tests that need a faulty descriptor
// construct Desc directly.
inline DescPtr MustDesc(std::string name, std::string help, std::vector<std::string> labels = {},
                        std::vector<LabelPair> constLabels = {}) {
  auto d = Desc::New(std::move(name), std::move(help), std::move(labels), std::move(constLabels));
  EXPECT_TRUE(d.ok()) << d.error().Message();
  return *d;
}

inline MetricPtr MustMetric(const DescPtr& desc, ValueType type, double value, std::vector<std::string> values = {}) {
  auto m = NewConstMetric(desc, type, value, std::move(values));
  EXPECT_TRUE(m.ok()) << m.error().Message();
  return *m;
}

inline MetricPtr Gauge(const DescPtr& desc, double value, std::vector<std::string> values = {}) {
  return MustMetric(desc, ValueType::Gauge, value, std::move(values));
}

}  // namespace mirebeck::prom::testing
