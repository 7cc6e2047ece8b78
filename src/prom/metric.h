// Metric: one constant sample (descriptor, value type, value, label values).
//
// Collectors build metrics at refresh time and keep them (MetricPtr) in their
// caches; a scrape only passes the shared pointers on. Immutable once built.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "prom/desc.h"
#include "utils/result.h"

namespace mirebeck::prom {

enum class ValueType { Counter, Gauge, Untyped };

class Metric;
using MetricPtr = std::shared_ptr<const Metric>;

class Metric {
 public:
  const DescPtr& GetDesc() const { return desc_; }
  ValueType Type() const { return type_; }
  double Value() const { return value_; }
  // In the order of the descriptor's variable labels.
  const std::vector<std::string>& LabelValues() const { return labelValues_; }

  // Use NewConstMetric(); public only for std::make_shared.
  Metric(DescPtr desc, ValueType type, double value, std::vector<std::string> labelValues)
      : desc_(std::move(desc)), type_(type), value_(value), labelValues_(std::move(labelValues)) {}

 private:
  DescPtr desc_;
  ValueType type_;
  double value_;
  std::vector<std::string> labelValues_;
};

// Builds a constant metric. Fails when the number of label values differs
// from the descriptor's variable labels, or a value is not valid UTF-8.
Result<MetricPtr> NewConstMetric(DescPtr desc, ValueType type, double value,
                                 std::vector<std::string> labelValues = {});

}  // namespace mirebeck::prom
