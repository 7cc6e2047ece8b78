// FileFDStatCollector: the kernel's allocated and maximum file handles, read
// from sys/fs/file-nr under the proc root on every scrape. It also reports its
// own scrape duration and success.
//
// Every call may run concurrently; the file is read with no lock held.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "logger/collector_log.h"
#include "metrics/collector.h"
#include "prom/desc.h"
#include "utils/mutex.h"
#include "utils/result.h"
#include "utils/thread_annotations.h"

namespace mirebeck::metrics {

struct FileFDStats {
  std::uint64_t Allocated = 0;
  std::uint64_t Maximum = 0;
};

class FileFDStatCollector final : public Collector {
 public:
  // log: the package-wide collector log (tests pass their own).
  explicit FileFDStatCollector(std::shared_ptr<const logger::CollectorLog> log);

  // Reads and emits the two gauges, then the scrape duration and success.
  void Collect(prom::MetricSink& sink) override;
  // Sends the allocated and maximum descriptors (not the scrape ones).
  void Describe(prom::DescSink& sink) override;
  Status Update(prom::MetricSink& sink) override;

  // Reads the file under the current path.procfs and emits the two gauges;
  // emits nothing on failure.
  Status CollectMetrics(prom::MetricSink& sink) EXCLUDES(metricsMutex_);

  // Opens, reads and parses a file-nr file.
  Result<FileFDStats> parseFileFDStatistics(const std::string& path) const;

  // The pair read last.
  FileFDStats LastStats() const EXCLUDES(metricsMutex_);

 private:
  Result<std::string> retrieveFileFDStatistics(const std::string& path) const;

  std::shared_ptr<const logger::CollectorLog> logger_;
  mutable utils::Mutex metricsMutex_;
  FileFDStats metrics_ GUARDED_BY(metricsMutex_);
  prom::DescPtr allocatedDesc_;
  prom::DescPtr maximumDesc_;
};

std::shared_ptr<FileFDStatCollector> NewFileFDStatCollector(std::shared_ptr<const logger::CollectorLog> log);

// Parses the text of a file-nr file; path only names the file in errors.
Result<FileFDStats> interpretFileContent(std::string_view content, const std::string& path);

}  // namespace mirebeck::metrics
