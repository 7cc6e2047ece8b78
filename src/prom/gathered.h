// GatheredFamily: one metric family as a gathering hands it to the encoders.
//
// Immutable once built and shared: the metrics registry reuses a family in
// later gatherings while its collectors send the very same metrics in the
// same order, so neither its checks nor its sorting are repeated. The only
// thing that changes is a cache of encoded forms (compressed text of large
// families) that encoders fill on first use and later scrapes reuse.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "prom/metric.h"

namespace mirebeck::prom {

// A metric of a gathered family; the family's owners keep it alive.
class MetricRef {
 public:
  MetricRef() = default;
  explicit MetricRef(const Metric* m) : m_(m) {}
  const Metric* get() const { return m_; }
  const Metric& operator*() const { return *m_; }
  const Metric* operator->() const { return m_; }

 private:
  const Metric* m_ = nullptr;
};

// A piece of a deflate stream that can be spliced into a longer one: non-final
// blocks ending on a byte boundary, with no reference to earlier data, and the
// CRC-32 and length of the text it holds.
struct DeflateSegment {
  std::string bytes;
  std::uint32_t crc = 0;
  std::uint64_t length = 0;
};

struct GatheredFamily {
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

  // The text of a large family under each escaping scheme (indexed by
  // EscapingScheme), made by the first plain scrape that needs it, and its
  // compressed form, made by the first gzip scrape that needs it.
  mutable std::mutex encodedMu;
  mutable std::array<std::shared_ptr<const std::string>, 4> texts;
  mutable std::array<std::shared_ptr<const DeflateSegment>, 4> textSegments;
};

// Families sorted by name.
using GatheredFamilies = std::vector<std::shared_ptr<const GatheredFamily>>;

}  // namespace mirebeck::prom
