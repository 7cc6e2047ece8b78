/*
 * Builds constant metrics from a descriptor and values, checking everything before anything is
 * constructed, so a caller gets either a finished metric or an Error. Each factory runs the label
 * check first, because it also rejects a null or invalid descriptor that later steps dereference.
 * Plain values go into a ConstMetric, while summaries and histograms go into a derived class that
 * carries the Distribution, which GetDistribution reaches through the base.
 */
#include "prom/metric.h"

#include <span>

#include <fmt/format.h>

#include "utils/quote.h"
#include "utils/utf8.h"

namespace mirebeck::prom {

namespace {

class DistributionMetric final : public ConstMetric {
 public:
  // The base is initialised before dist_, so dist.sum is read before dist is moved from. The sum
  // also serves as the base's value.
  DistributionMetric(DescPtr desc, ValueType type, std::vector<std::string> labelValues, Distribution dist)
      : ConstMetric(WithDistribution{}, std::move(desc), type, dist.sum, std::move(labelValues)),
        dist_(std::move(dist)) {}
  const Distribution& Dist() const { return dist_; }

 private:
  Distribution dist_;
};

template <typename Value>
Status checkLabelValues(const DescPtr& desc, std::span<const Value> labelValues) {
  // The descriptor must be known to exist and be valid before its labels are counted. Two variable
  // labels with one value then fail with "expected 2 label values but got 1".
  if (!desc) return Error::New("metric has no descriptor");
  if (const Error* err = desc->Invalid()) return *err;
  if (labelValues.size() != desc->VariableLabels().size()) {
    return Error::New(fmt::format("inconsistent label cardinality: expected {} label values but got {} in {}",
                                  desc->VariableLabels().size(), labelValues.size(), desc->String()));
  }
  for (const auto& v : labelValues) {
    if (!utils::IsValidUtf8(v)) {
      return Error::New(fmt::format("label value {} is not valid UTF-8", utils::Quote(v)));
    }
  }
  return Status::Ok();
}

// Spells out the element type, because a template cannot deduce a span's element from a vector
// argument.
Status checkLabelValues(const DescPtr& desc, const std::vector<std::string>& labelValues) {
  return checkLabelValues<std::string>(desc, std::span<const std::string>(labelValues));
}

Status checkPlainType(ValueType type) {
  if (type != ValueType::Counter && type != ValueType::Gauge && type != ValueType::Untyped) {
    return Error::New("a constant metric is a counter, a gauge or untyped; use NewConstSummary or NewConstHistogram");
  }
  return Status::Ok();
}

// Needs a descriptor that has passed checkLabelValues, as it dereferences desc unchecked.
Status checkReservedLabel(const DescPtr& desc, std::string_view label, std::string_view kind) {
  for (const LabelSlot& slot : desc->SortedLabels()) {
    if (desc->LabelName(slot) == label) {
      return Error::New(fmt::format("{} is not allowed as label name in {}", utils::Quote(label), kind));
    }
  }
  return Status::Ok();
}

}  // namespace

const Distribution* ConstMetric::GetDistribution() const {
  // The downcast is valid only if the flag is set for DistributionMetric objects alone; a new
  // subclass that sets it would break this.
  if (!hasDistribution_) return nullptr;
  return &static_cast<const DistributionMetric*>(this)->Dist();
}

Result<MetricPtr> NewConstMetric(DescPtr desc, ValueType type, double value, std::vector<std::string> labelValues) {
  if (Status st = checkLabelValues(desc, labelValues); !st.ok()) return st.error();
  if (Status st = checkPlainType(type); !st.ok()) return st.error();
  return MetricPtr(std::make_shared<const ConstMetric>(std::move(desc), type, value, std::move(labelValues)));
}

Result<ConstMetric> NewViewMetric(DescPtr desc, ValueType type, double value, const std::string_view* labelViews) {
  // The pointer carries no length, so the count comes from the descriptor and the caller must
  // supply that many views. A null descriptor counts as 0 here and is reported by checkLabelValues
  // below.
  const std::size_t n = desc ? desc->VariableLabels().size() : 0;
  if (n > 0 && labelViews == nullptr) return Error::New("metric has no label values");
  if (Status st = checkLabelValues<std::string_view>(desc, std::span<const std::string_view>(labelViews, n));
      !st.ok()) {
    return st.error();
  }
  if (Status st = checkPlainType(type); !st.ok()) return st.error();
  // A metric without variable labels still marks its values as views, so
  // that LabelCount follows the descriptor.
  static constexpr std::string_view kNone[1] = {};
  // kNone is static, so the pointer passed on remains valid after this function returns.
  return ConstMetric(ConstMetric::WithViews{}, std::move(desc), type, value,
                     labelViews != nullptr ? labelViews : kNone);
}

Result<MetricPtr> NewConstSummary(DescPtr desc, std::uint64_t count, double sum,
                                  const std::map<double, double>& quantiles, std::vector<std::string> labelValues) {
  if (Status st = checkLabelValues(desc, labelValues); !st.ok()) return st.error();
  // The text format writes each quantile under this label name, so a label of the metric's own
  // would clash with it.
  if (Status st = checkReservedLabel(desc, "quantile", "summaries"); !st.ok()) return st.error();
  Distribution dist{.count = count, .sum = sum, .quantiles = {}, .buckets = {}};
  dist.quantiles.reserve(quantiles.size());
  // The map iterates in ascending key order without duplicates, so the quantiles are stored
  // sorted.
  for (const auto& [q, v] : quantiles) dist.quantiles.push_back({q, v});
  return MetricPtr(std::make_shared<const DistributionMetric>(std::move(desc), ValueType::Summary,
                                                              std::move(labelValues), std::move(dist)));
}

Result<MetricPtr> NewConstHistogram(DescPtr desc, std::uint64_t count, double sum,
                                    const std::map<double, std::uint64_t>& buckets,
                                    std::vector<std::string> labelValues) {
  if (Status st = checkLabelValues(desc, labelValues); !st.ok()) return st.error();
  if (Status st = checkReservedLabel(desc, "le", "histograms"); !st.ok()) return st.error();
  Distribution dist{.count = count, .sum = sum, .quantiles = {}, .buckets = {}};
  dist.buckets.reserve(buckets.size());
  // Counts are stored as given, in ascending bound order, and must already be cumulative: for 3
  // observations up to 1 and 4 more up to 5, pass {1: 3, 5: 7}.
  for (const auto& [ub, c] : buckets) dist.buckets.push_back({ub, c});
  return MetricPtr(std::make_shared<const DistributionMetric>(std::move(desc), ValueType::Histogram,
                                                              std::move(labelValues), std::move(dist)));
}

}  // namespace mirebeck::prom
