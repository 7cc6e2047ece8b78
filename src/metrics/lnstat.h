// LnstatCollector: every field of every statistics file under
// <proc>/net/stat, per CPU, as counters node_lnstat_<field>_total. The files
// are parsed at construction and again when the cache is older than 5
// minutes; scrapes in between are answered from the cache.
//
// Every call may run concurrently; files are read with no lock held.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "logger/collector_log.h"
#include "metrics/cached_reading.h"
#include "metrics/collector.h"
#include "metrics/collector_status.h"
#include "metrics/lnstat_parser.h"
#include "prom/desc.h"
#include "prom/metric.h"
#include "utils/clock.h"
#include "utils/result.h"
#include "utils/shared_mutex.h"
#include "utils/thread_annotations.h"

namespace mirebeck::metrics {

inline const Sentinel kProcStatDirNotFound{"proc stat directory not found"};

// Where the statistics live; tests point it at a fixture tree.
struct LnstatPaths {
  std::string procPath = "/proc";
};

class LnstatCollector final : public Collector {
 public:
  // Never fails; a failed first reading is logged and retried at the next scrape.
  explicit LnstatCollector(LnstatPaths paths = {}, const utils::Clock& clock = utils::SystemClock(),
                           logger::CollectorLog::Writer logWriter = {});
  ~LnstatCollector() override;

  // Refreshes when due, then emits the cached counters and the status gauge.
  void Collect(prom::MetricSink& sink) override;
  // The status descriptor, then every counter descriptor built so far.
  void Describe(prom::DescSink& sink) override;
  // Emits the cached counters; returns the error of the last file that failed.
  Status Update(prom::MetricSink& sink) override;

  std::vector<std::string> GetStatFileNames() const;
  // The field names of the first cached file with this name; empty when none.
  std::vector<std::string> GetStatHeaders(std::string_view fileName) const;
  // The count of a field for a CPU, looked up in the cached files with this name.
  std::optional<std::uint64_t> GetStatValue(std::string_view fileName, std::string_view field, std::int64_t cpu) const;

 private:
  struct CachedStatFile;
  // The files of one completed refresh, in the order of their paths.
  struct StatsCache {
    std::vector<std::shared_ptr<const CachedStatFile>> files;
  };
  using StatsReading = CachedReading<StatsCache>;

  void initializeLogger(logger::CollectorLog::Writer writer);
  void initializeDescriptors();
  StatsReading::Refreshed refreshStats();
  Result<std::vector<std::string>> getStatFiles() const;
  Status processStatFile(const std::shared_ptr<const CachedStatFile>& file, prom::MetricSink& sink)
      EXCLUDES(descsMutex_);
  void buildCounters(const CachedStatFile& file) EXCLUDES(descsMutex_);
  Result<prom::DescPtr> getOrCreateDesc(const std::string& namePart, const std::string& fileName) EXCLUDES(descsMutex_);

  const LnstatPaths paths_;
  std::unique_ptr<logger::CollectorLog> logger_;

  mutable utils::SharedMutex descsMutex_;
  std::unordered_map<std::string, prom::DescPtr> metricDescs_ GUARDED_BY(descsMutex_);

  // Only a completed refresh restarts the 5 minutes: a failed one is tried
  // again at the next scrape.
  StatsReading statsCache_;
  CollectorStatus collectorStatus_;
};

Result<std::shared_ptr<Collector>> NewLnstatCollector();

// Lower-cases a field name after turning " ", "-", "." and ":" into "_".
std::string sanitizeMetricName(std::string_view name);

}  // namespace mirebeck::metrics
