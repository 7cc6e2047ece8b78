// GatheredFamily: one metric family as a gathering hands it to the encoders.
//
// Immutable once built and shared: the metrics registry reuses a family in
// later gatherings while its collectors send the very same metrics in the
// same order, so neither its checks nor its sorting are repeated.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "prom/metric.h"

namespace mirebeck::prom {

struct GatheredFamily {
  // Both point into the descriptors of `metrics`, which the family owns.
  std::string_view name;
  std::string_view help;
  ValueType type = ValueType::Untyped;
  // Sorted by label values; never empty.
  std::vector<MetricPtr> metrics;
  // metrics[emissionOrder[i]] is the i-th metric the collectors sent.
  std::vector<std::uint32_t> emissionOrder;
};

// Families sorted by name.
using GatheredFamilies = std::vector<std::shared_ptr<const GatheredFamily>>;

}  // namespace mirebeck::prom
