// TextfileCollector: publishes the metrics that other programs write into
// ".prom" files in the places named by --collector.textfile.directory, with
// a few metrics about that reading.
//
// Files are found, read and parsed at most once per refresh interval (5
// minutes); scrapes in between re-send the cached metrics, each file's as
// one block (textfile::SampleBlock). A refresh builds a new cache and
// publishes it whole (CachedReading), so a burst of scrapes that find the
// cache due share one refresh and never build several caches at once.
//
// Every call may run concurrently; files are read with no lock held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "logger/collector_log.h"
#include "metrics/cached_reading.h"
#include "metrics/collector.h"
#include "metrics/collector_status.h"
#include "metrics/textfile_samples.h"
#include "prom/desc.h"
#include "prom/metric.h"
#include "utils/clock.h"
#include "utils/duration.h"
#include "utils/mutex.h"
#include "utils/result.h"
#include "utils/thread_annotations.h"

namespace mirebeck::metrics {

class TextfileCollector final : public Collector {
 public:
  // Seams for tests; the defaults are the real clock and standard output.
  struct Options {
    const utils::Clock* clock = nullptr;
    logger::CollectorLog::Writer logWriter;
    logger::CollectorLog::Level logLevel = logger::CollectorLog::Level::Info;
  };

  // Use NewTextFileCollector; public for std::make_shared.
  explicit TextfileCollector(Options options);

  void Collect(prom::MetricSink& sink) override;
  // The six descriptors of the collector's own metrics; not those read from files.
  void Describe(prom::DescSink& sink) override;
  // Emits the cache as it stands; never refreshes, never fails.
  Status Update(prom::MetricSink& sink) override;

  // Refreshes now, whatever the age of the cache.
  Status RefreshNow();
  // The files of the cache, in ascending byte order.
  std::vector<std::string> GetProcessedFiles() const;
  // The number of cached metrics whose descriptor text contains text.
  std::size_t GetFileMetrics(std::string_view text) const;

  static constexpr utils::Duration kRefreshInterval = std::chrono::minutes(5);

 private:
  // One file of the cache, with the gauges made from it.
  struct CachedFile {
    prom::MetricPtr mtime;
    std::shared_ptr<const textfile::SampleBlock> samples;  // in line order, with the path
  };
  // What one completed refresh found. Each accepted line is filed under its
  // file and line number, which no other line shares, so no metric of one
  // file can displace another's.
  //
  // The blocks of a cache are handed to scrapes with the cache as their
  // owner, so the cache ends only once no scrape holds any of them: all its
  // samples are freed at that moment, and ~Cache decides whether the freed
  // memory goes back to the system.
  struct Cache {
    Cache() = default;
    Cache(const Cache&) = delete;
    Cache& operator=(const Cache&) = delete;
    ~Cache();

    std::vector<CachedFile> files;  // ascending byte order of the paths
    std::size_t metricCount = 0;
    prom::MetricPtr filesTotal;
    prom::MetricPtr metricsTotal;
  };
  // What a scrape publishes: the cache of the last completed refresh, and
  // whether the last refresh failed or could not process some file.
  struct Snapshot {
    std::shared_ptr<const Cache> cache;
    bool lastRefreshFailed = false;
  };
  using CacheReading = CachedReading<Snapshot>;
  struct ProcessedFile {
    std::shared_ptr<const textfile::SampleBlock> samples;
    std::int64_t mtimeSeconds = 0;
  };

  void initializeLogger();
  void initializeDescriptors();
  Status initializePaths() EXCLUDES(pathsMutex_);
  CacheReading::Refreshed refreshFiles(const CacheReading::SnapshotPtr& held) EXCLUDES(pathsMutex_);
  Result<std::vector<std::string>> getAllFilePaths(const std::vector<std::string>& paths) const;
  Result<ProcessedFile> processFile(const std::string& path) const;
  void exportMTimes(const Cache& cache, prom::MetricSink& sink) const;
  std::shared_ptr<const Cache> emptyCache() const;

  Options options_;
  std::unique_ptr<logger::CollectorLog> logger_;

  // The entries of --collector.textfile.directory; empty until taken.
  mutable utils::Mutex pathsMutex_;
  std::vector<std::string> paths_ GUARDED_BY(pathsMutex_);

  // Only a completed refresh restarts the 5 minutes: a failed one is tried
  // again at the next scrape.
  CacheReading cache_;
  CollectorStatus collectorStatus_;
  prom::MetricPtr scrapeErrorNo_, scrapeErrorYes_;
};

// Never fails; the directory list is taken now if the command line has been
// parsed, otherwise at the first refresh.
Result<std::shared_ptr<TextfileCollector>> NewTextFileCollector(TextfileCollector::Options options = {});

}  // namespace mirebeck::metrics
