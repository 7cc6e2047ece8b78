// GatheredFamily: one metric family as a gathering hands it to the encoders.
//
// Immutable once built and shared: the metrics registry reuses a family in
// later gatherings while its collectors send the very same metrics in the
// same order, so neither its checks nor its sorting are repeated. A family
// knows nothing of encodings; its FamilyId is what the exposition cache
// files encoded forms under.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "prom/metric.h"

namespace mirebeck::prom {

// A metric of a gathered family; the family's owners keep it alive.
class MetricRef {
 public:
  MetricRef() = default;
  explicit MetricRef(const ConstMetric* m) : m_(m) {}
  const ConstMetric* get() const { return m_; }
  const ConstMetric& operator*() const { return *m_; }
  const ConstMetric* operator->() const { return m_; }

 private:
  const ConstMetric* m_ = nullptr;
};

// Names one gathered family for the life of the process: given when a
// gathering builds the family, kept while later gatherings reuse it, never
// given to another family. A family whose metrics changed in any way is a new
// family with a new id, even under the same name.
enum class FamilyId : std::uint64_t {};

// A FamilyId no family had before.
FamilyId NewFamilyId();

struct GatheredFamily {
  FamilyId id{};
  // Both point into the descriptors of `metrics`, which the family keeps alive.
  std::string_view name;
  std::string_view help;
  ValueType type = ValueType::Untyped;
  // Sorted by label values; never empty.
  std::vector<MetricRef> metrics;
  // metrics[emissionOrder[i]] is the i-th metric the collectors sent.
  std::vector<std::uint32_t> emissionOrder;
  // What an escaping scheme rewrites, for the checks that no two names
  // become one (CheckEscapedNames). classicName: the name is a classic
  // metric name, written as it is under every scheme. escapedLabelSets: one
  // metric of each distinct set of label names in the family that holds a
  // non-classic label name; empty when every label name is classic.
  bool classicName = true;
  std::vector<MetricRef> escapedLabelSets;
  // What keeps `metrics` alive: metrics sent one by one, and the owners of
  // blocks and lists sent whole.
  std::vector<std::shared_ptr<const void>> owners;
};

// Families sorted by name.
using GatheredFamilies = std::vector<std::shared_ptr<const GatheredFamily>>;
// Some of them, in the same order.
using FamilySpan = std::span<const std::shared_ptr<const GatheredFamily>>;

}  // namespace mirebeck::prom
