// TextfileCollector: publishes the metrics that other programs write into
// ".prom" files in the places named by --collector.textfile.directory, with
// a few metrics about that reading.
//
// Files are found, read and parsed at most once per refresh interval (5
// minutes); scrapes in between re-send the cached metrics, each file's as
// one block (textfile::SampleBlock). A refresh builds a new cache with no
// cache lock held and swaps it in whole under the write side of
// cacheMutex_. Collect may run on several threads at once; scrapes that find
// the cache due at the same time share one refresh: one of them refreshes
// while the others wait for it and report its outcome, so that a burst of
// scrapes never builds several caches at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "logger/collector_log.h"
#include "metrics/collector.h"
#include "metrics/collector_status.h"
#include "metrics/textfile_samples.h"
#include "prom/desc.h"
#include "prom/metric.h"
#include "utils/clock.h"
#include "utils/duration.h"
#include "utils/result.h"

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
  struct ProcessedFile {
    std::shared_ptr<const textfile::SampleBlock> samples;
    std::int64_t mtimeSeconds = 0;
  };

  void initializeLogger();
  void initializeDescriptors();
  Status initializePaths();
  Status refreshFiles();
  // Refreshes unless another caller's refresh ended after `seenGeneration`
  // was read (then that refresh's outcome is returned).
  Status sharedRefresh(std::uint64_t seenGeneration);
  Result<std::vector<std::string>> getAllFilePaths(const std::vector<std::string>& paths) const;
  Result<ProcessedFile> processFile(const std::string& path) const;
  void exportMTimes(const Cache& cache, prom::MetricSink& sink) const;
  // Also reads the refresh generation, under the same lock.
  bool refreshDue(std::uint64_t& generation) const;
  void markRefreshFailed();
  std::shared_ptr<const Cache> emptyCache() const;

  Options options_;
  const utils::Clock* clock_;
  std::unique_ptr<logger::CollectorLog> logger_;

  // The entries of --collector.textfile.directory; empty until taken.
  mutable std::mutex pathsMutex_;
  std::vector<std::string> paths_;

  // Held for a whole refresh: refreshes run one at a time. refreshGeneration_
  // counts finished refreshes; refreshOutcome_ is the last one's result.
  std::mutex refreshMutex_;
  std::uint64_t refreshGeneration_ = 0;  // also read under cacheMutex_
  Status refreshOutcome_ = Status::Ok();

  mutable std::shared_mutex cacheMutex_;
  std::shared_ptr<const Cache> cache_;
  utils::TimePoint lastRefreshed_{};
  // The last refresh attempt failed or could not process some file.
  bool lastRefreshFailed_ = false;

  CollectorStatus collectorStatus_;
  prom::MetricPtr scrapeErrorNo_, scrapeErrorYes_;
};

// Never fails; the directory list is taken now if the command line has been
// parsed, otherwise at the first refresh.
Result<std::shared_ptr<TextfileCollector>> NewTextFileCollector(TextfileCollector::Options options = {});

}  // namespace mirebeck::metrics
