// ConstMetric: one constant sample (descriptor, value type, value, label values).
//
// Collectors build metrics at refresh time and keep them (MetricPtr) in their
// caches; a scrape only passes the shared pointers on. Immutable once built.
// Summaries and histograms also carry their count, sum and quantiles or
// buckets (NewConstSummary, NewConstHistogram).
//
// A metric owns its label values, or, built with NewViewMetric, refers to
// label texts that live in a block the collector keeps (many samples sharing
// one allocation); such metrics are kept in that block and handed out with
// the block as their owner (MetricSink::SendBlock).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "prom/desc.h"
#include "utils/result.h"

namespace mirebeck::prom {

enum class ValueType { Counter, Gauge, Untyped, Summary, Histogram };

struct Quantile {
  double quantile = 0;
  double value = 0;
};

struct Bucket {
  double upperBound = 0;
  std::uint64_t cumulativeCount = 0;
};

// The data of a summary or histogram sample.
struct Distribution {
  std::uint64_t count = 0;
  double sum = 0;
  std::vector<Quantile> quantiles;  // summaries, by quantile ascending
  std::vector<Bucket> buckets;      // histograms, by upper bound ascending
};

class ConstMetric;
using MetricPtr = std::shared_ptr<const ConstMetric>;

class ConstMetric {
 public:
  const DescPtr& GetDesc() const { return desc_; }
  ValueType Type() const { return type_; }
  // The sample value; for summaries and histograms the sum.
  double Value() const { return value_; }
  // The owned label values, in the order of the descriptor's variable
  // labels; empty for a metric built with label views (use LabelCount and
  // LabelValue, which serve both kinds).
  const std::vector<std::string>& LabelValues() const { return labelValues_; }
  std::size_t LabelCount() const { return views_ != nullptr ? desc_->VariableLabels().size() : labelValues_.size(); }
  // The value of variable label i; i < LabelCount().
  std::string_view LabelValue(std::size_t i) const {
    return views_ != nullptr ? views_[i] : std::string_view(labelValues_[i]);
  }

  // The value of the label at position k of GetDesc()->SortedLabels().
  // Requires as many label values as the descriptor has variable labels.
  std::string_view SortedLabelValue(std::size_t k) const {
    const LabelSlot& slot = desc_->SortedLabels()[k];
    return slot.isConst ? std::string_view(desc_->ConstLabels()[slot.index].value) : LabelValue(slot.index);
  }
  // Where the label values lie, for prefetching ahead of a reader.
  const void* LabelStorage() const {
    return views_ != nullptr ? static_cast<const void*>(views_) : static_cast<const void*>(labelValues_.data());
  }

  // Summary or histogram data; null for counters, gauges and untyped metrics.
  const Distribution* GetDistribution() const;

  // Use NewConstMetric(); public only for std::make_shared.
  ConstMetric(DescPtr desc, ValueType type, double value, std::vector<std::string> labelValues)
      : desc_(std::move(desc)), value_(value), labelValues_(std::move(labelValues)), type_(type) {}
  // Use NewViewMetric(); public so that blocks can hold metrics by value.
  struct WithViews {};
  ConstMetric(WithViews, DescPtr desc, ValueType type, double value, const std::string_view* labelViews)
      : desc_(std::move(desc)), value_(value), views_(labelViews), type_(type) {}

 protected:
  struct WithDistribution {};
  ConstMetric(WithDistribution, DescPtr desc, ValueType type, double value, std::vector<std::string> labelValues)
      : desc_(std::move(desc)),
        value_(value),
        labelValues_(std::move(labelValues)),
        type_(type),
        hasDistribution_(true) {}

 private:
  DescPtr desc_;
  double value_;
  std::vector<std::string> labelValues_;
  // Label values kept elsewhere (see NewViewMetric); null when owned.
  const std::string_view* views_ = nullptr;
  ValueType type_;
  // Set only by DistributionMetric; kept in the padding so that a plain
  // sample stays as small as possible.
  bool hasDistribution_ = false;
};

// Builds a constant counter, gauge or untyped metric. Fails when the number
// of label values differs from the descriptor's variable labels, or a value
// is not valid UTF-8.
Result<MetricPtr> NewConstMetric(DescPtr desc, ValueType type, double value, std::vector<std::string> labelValues = {});

// Builds a constant counter, gauge or untyped metric whose label values are
// the views at labelViews[0 .. variable labels). The views and the texts they
// show must outlive the metric: the caller keeps the metric in the block that
// holds them. Fails like NewConstMetric.
Result<ConstMetric> NewViewMetric(DescPtr desc, ValueType type, double value, const std::string_view* labelViews);

// Builds a constant summary: count and sum of the observations and the value
// of each quantile (keyed by quantile). The descriptor must not have a label
// named "quantile".
Result<MetricPtr> NewConstSummary(DescPtr desc, std::uint64_t count, double sum,
                                  const std::map<double, double>& quantiles, std::vector<std::string> labelValues = {});

// Builds a constant histogram: count and sum of the observations and the
// cumulative count of each bucket (keyed by upper bound; a +Inf bucket is
// implied). The descriptor must not have a label named "le".
Result<MetricPtr> NewConstHistogram(DescPtr desc, std::uint64_t count, double sum,
                                    const std::map<double, std::uint64_t>& buckets,
                                    std::vector<std::string> labelValues = {});

}  // namespace mirebeck::prom
