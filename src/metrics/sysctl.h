// SysctlCollector: kernel tunables named on the command line
// (collector.sysctl.include, collector.sysctl.include-info), read from the
// files under /proc/sys, cached for 5 minutes and published as gauges or as
// info metrics according to the kind of value read.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "logger/collector_log.h"
#include "metrics/collector.h"
#include "metrics/collector_status.h"
#include "prom/desc.h"
#include "prom/metric.h"
#include "utils/clock.h"
#include "utils/duration.h"
#include "utils/result.h"

namespace mirebeck::metrics {

inline const Sentinel kSysctlNotFound{"sysctl not found"};
inline const Sentinel kFailedToReadSysctlFile{"failed to read sysctl file"};
inline const Sentinel kSysctlPathTraversal{"path traversal attempt detected"};
inline const Sentinel kEmptySysctlName{"empty sysctl name"};
inline const Sentinel kUnsupportedSysctlValueType{"unsupported value type"};

// The three kinds of value a tunable file can hold; monostate before any read.
using SysctlIntArray = std::vector<std::int64_t>;
using SysctlStringArray = std::vector<std::string>;
using SysctlValue = std::variant<std::monostate, SysctlIntArray, SysctlStringArray, std::string>;

// One configured entry with its cached value.
struct Sysctl {
  std::string Name;
  std::vector<std::string> Keys;
  bool Numeric = false;
  std::string Description;
  SysctlValue LastValue;
  utils::TimePoint LastRead{};
  std::optional<Error> ReadError;
  std::string ValueType;
};

// Where the tunables live; tests point it at a fixture tree.
struct SysctlPaths {
  std::string procSys = "/proc/sys";
};

// What GetSysctlValue finds: the cached value and the last refresh error.
struct SysctlLookup {
  SysctlValue value;
  std::optional<Error> error;
};

class SysctlCollector final : public Collector {
 public:
  // Never fails; the entries are taken from the command line at first use.
  explicit SysctlCollector(SysctlPaths paths = {}, const utils::Clock& clock = utils::SystemClock(),
                           logger::CollectorLog::Writer logWriter = {});

  // Refreshes when due, then publishes every entry and the status gauge.
  void Collect(prom::MetricSink& sink) override;
  void Describe(prom::DescSink& sink) override;
  Status Update(prom::MetricSink& sink) override;

  // Re-reads every entry now, whatever the time since the last refresh.
  Status RefreshNow();
  // The value and refresh error of the first entry with this exact name.
  SysctlLookup GetSysctlValue(std::string_view name) const;
  // Every entry's name, in list order, duplicates included.
  std::vector<std::string> GetSysctlNames() const;

 private:
  using Metrics = std::vector<prom::MetricPtr>;

  void initializeLogger(logger::CollectorLog::Writer writer);
  void initializeDescriptors();
  Status initializeSysctls();
  Result<Sysctl> parseSysctlConfig(std::string_view text, bool numeric) const;
  Result<std::string> sysctlToPath(std::string_view name) const;
  Result<std::string> readSysctlFile(const std::string& path) const;
  Result<SysctlValue> readSysctlValue(std::string_view name) const;
  Status refreshSysctlValues();
  Status updateLocked(prom::MetricSink& sink);
  // The metrics of entry i: those built from its current value, or built now.
  Result<std::shared_ptr<const Metrics>> metricsFor(std::size_t i);
  // Whether the entry's value is missing or old enough to be read again.
  bool readDue(const Sysctl& s, utils::TimePoint now) const;

  Result<Metrics> createMetrics(Sysctl& sysctl);
  Result<Metrics> createMetricsForIntArray(const Sysctl& sysctl, const SysctlIntArray& values);
  Result<Metrics> createMetricsForStringArray(const Sysctl& sysctl, const SysctlStringArray& values);
  Result<Metrics> createMetricsForString(const Sysctl& sysctl, const std::string& value);
  Result<prom::MetricPtr> createConstMetric(const Sysctl& sysctl, std::int64_t value, std::size_t index);
  Result<Metrics> createIndexedMetrics(const Sysctl& sysctl, const SysctlIntArray& values);
  Result<Metrics> createMappedMetrics(const Sysctl& sysctl, const SysctlIntArray& values);
  Result<prom::MetricPtr> createInfoMetric(const Sysctl& sysctl, const std::string& value, std::size_t index);
  Result<Metrics> createIndexedInfoMetrics(const Sysctl& sysctl, const SysctlStringArray& values);
  Result<prom::DescPtr> getOrCreateMetricDesc(const Sysctl& sysctl, const std::string& key);

  const SysctlPaths paths_;
  const utils::Clock& clock_;
  std::unique_ptr<logger::CollectorLog> logger_;

  // Serialises the initialisation, the refreshes, the re-reads while shaping
  // and the collections; held for the whole of Collect and Describe.
  mutable std::mutex stateMutex_;
  std::vector<Sysctl> sysctls_;
  // Per entry, the metrics built from its current value (the outcome, an
  // error included), so scrapes between reads re-send the very same metrics;
  // empty once the value is read again.
  std::vector<std::optional<Result<std::shared_ptr<const Metrics>>>> built_;
  utils::TimePoint lastRefreshed_{};
  bool initialized_ = false;

  // Guards metricDescs_ only.
  mutable std::shared_mutex descsMutex_;
  std::unordered_map<std::string, prom::DescPtr> metricDescs_;

  const utils::Duration refreshInterval_ = std::chrono::minutes(5);
  CollectorStatus collectorStatus_;
  prom::DescPtr infoDesc_;
};

Result<std::shared_ptr<Collector>> NewSysctlCollector();

// Lower-cases the name after turning " ", ".", ":", "-" and "/" into "_".
std::string sanitizeSysctlMetricName(std::string_view name);

// Classifies the content of a tunable file: integer list, word list or text.
SysctlValue classifySysctlContent(std::string_view content);

}  // namespace mirebeck::metrics
