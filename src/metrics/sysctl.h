// SysctlCollector: kernel tunables named on the command line
// (collector.sysctl.include, collector.sysctl.include-info), read from the
// files under /proc/sys, cached for 5 minutes and published as gauges or as
// info metrics according to the kind of value read.
//
// Every call may run concurrently; files are read with no lock held
// (configMutex_ is held only while the entries are taken from the command
// line).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "logger/collector_log.h"
#include "metrics/cached_reading.h"
#include "metrics/collector.h"
#include "metrics/collector_status.h"
#include "prom/desc.h"
#include "prom/metric.h"
#include "utils/clock.h"
#include "utils/mutex.h"
#include "utils/result.h"
#include "utils/shared_mutex.h"
#include "utils/thread_annotations.h"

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

// One configured entry. What was read of it is the collector's reading.
struct Sysctl {
  std::string Name;
  std::vector<std::string> Keys;
  bool Numeric = false;
  std::string Description;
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
  using Entries = std::shared_ptr<const std::vector<Sysctl>>;
  // What was read of one entry, and the entry's metrics, built from that
  // value at its first use and re-sent until the value is read again.
  struct SysctlReading {
    SysctlValue LastValue;  // none until a read succeeds
    utils::TimePoint LastRead{};
    std::optional<Error> ReadError;  // of the last refresh, when its read failed
    std::string ValueType;           // the kind of the value a refresh stored

    mutable std::once_flag shaped;
    mutable std::optional<Result<std::shared_ptr<const Metrics>>> metrics;
  };
  // The readings by place in the entry list; an entry beyond the end has
  // not been read yet.
  struct Readings {
    std::vector<std::shared_ptr<const SysctlReading>> entries;
  };
  using ValuesReading = CachedReading<Readings>;

  void initializeLogger(logger::CollectorLog::Writer writer);
  void initializeDescriptors();
  Status initializeSysctls() REQUIRES(configMutex_);
  // The entries, taken from the command line first when not taken yet.
  Result<Entries> initializedSysctls() EXCLUDES(configMutex_);
  // The entries taken so far: none before the command line is parsed.
  Entries sysctls() const EXCLUDES(configMutex_);
  Result<Sysctl> parseSysctlConfig(std::string_view text, bool numeric) const;
  Result<std::string> sysctlToPath(std::string_view name) const;
  Result<std::string> readSysctlFile(const std::string& path) const;
  Result<SysctlValue> readSysctlValue(std::string_view name) const;
  ValuesReading::Refreshed refreshSysctlValues(const ValuesReading::SnapshotPtr& held);
  // The metrics of entry i, read again first when its value is missing or
  // old; a new reading is added to `reread`.
  Result<std::shared_ptr<const Metrics>> metricsFor(const Sysctl& s, std::size_t i, const Readings& held,
                                                    utils::TimePoint now, std::shared_ptr<Readings>& reread);
  Result<std::shared_ptr<const Metrics>> shaped(const Sysctl& s, const SysctlReading& reading);

  Result<Metrics> createMetrics(const Sysctl& sysctl, const SysctlValue& value);
  Result<Metrics> createMetricsForIntArray(const Sysctl& sysctl, const SysctlIntArray& values);
  Result<Metrics> createMetricsForStringArray(const Sysctl& sysctl, const SysctlStringArray& values);
  Result<Metrics> createMetricsForString(const Sysctl& sysctl, const std::string& value);
  Result<prom::MetricPtr> createConstMetric(const Sysctl& sysctl, std::int64_t value, std::size_t index);
  Result<Metrics> createIndexedMetrics(const Sysctl& sysctl, const SysctlIntArray& values);
  Result<Metrics> createMappedMetrics(const Sysctl& sysctl, const SysctlIntArray& values);
  Result<prom::MetricPtr> createInfoMetric(const Sysctl& sysctl, const std::string& value, std::size_t index);
  Result<Metrics> createIndexedInfoMetrics(const Sysctl& sysctl, const SysctlStringArray& values);
  Result<prom::DescPtr> getOrCreateMetricDesc(const Sysctl& sysctl, const std::string& key) EXCLUDES(descsMutex_);

  const SysctlPaths paths_;
  const utils::Clock& clock_;
  std::unique_ptr<logger::CollectorLog> logger_;

  // The entries are taken from the command line once and never change after.
  mutable utils::Mutex configMutex_;
  bool initialized_ GUARDED_BY(configMutex_) = false;
  Entries sysctls_ GUARDED_BY(configMutex_);

  // Every refresh restarts the 5 minutes; a refresh cannot fail.
  ValuesReading values_;

  mutable utils::SharedMutex descsMutex_;
  std::unordered_map<std::string, prom::DescPtr> metricDescs_ GUARDED_BY(descsMutex_);

  CollectorStatus collectorStatus_;
  prom::DescPtr infoDesc_;
};

Result<std::shared_ptr<Collector>> NewSysctlCollector();

// Lower-cases the name after turning " ", ".", ":", "-" and "/" into "_".
std::string sanitizeSysctlMetricName(std::string_view name);

// Classifies the content of a tunable file: integer list, word list or text.
SysctlValue classifySysctlContent(std::string_view content);

}  // namespace mirebeck::metrics
