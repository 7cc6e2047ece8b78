/*
 * Reads two numbers from the kernel's file-nr file on each scrape and sends them as gauges.
 * Collect times the run and calls CollectMetrics, which resolves the path, has the file opened,
 * read and parsed, stores the pair under the mutex and sends it. Errors travel up as results,
 * gaining context on the way, and Collect turns them into a log record and a success gauge of 0.
 * The stored pair serves only LastStats; the gauges come from the local copy.
 */
#include "metrics/filefd.h"

#include <cerrno>
#include <chrono>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "exporter/registry.h"
#include "flags/values.h"
#include "metrics/global_log.h"
#include "metrics/must.h"
#include "metrics/register.h"
#include "prom/metric.h"
#include "utils/host_file.h"
#include "utils/number.h"
#include "utils/path.h"
#include "utils/quote.h"
#include "utils/space.h"

namespace mirebeck::metrics {

namespace {

// file-nr holds three short numbers; anything past this bound is not read.
constexpr std::size_t kMaxFileNrBytes = 64 * 1024;

// The two scrape descriptors, made once for the process.
const prom::DescPtr& scrapeDurationDesc() {
  // A function-local static is initialized exactly once, on first use, even if scrapes race to it.
  static const prom::DescPtr desc =
      MustDesc(prom::Desc::New(prom::BuildFQName("node", "scrape", "collector_duration_seconds"),
                               "filefd_pelloc: Duration of a collector scrape operation", {"collector"}));
  return desc;
}

const prom::DescPtr& scrapeSuccessDesc() {
  static const prom::DescPtr desc =
      MustDesc(prom::Desc::New(prom::BuildFQName("node", "scrape", "collector_success"),
                               "filefd_pelloc: Indicates successful collector execution", {"collector"}));
  return desc;
}

Result<std::uint64_t> convertToUint64(std::string_view field, std::string_view name) {
  auto v = utils::ParseUint64(field, 10);
  if (!v.ok()) return v.error().Wrap(fmt::format("conversion error for {}", name));
  return v;
}

std::string fileNrPath() {
  // Before the command line is parsed only the built-in root is known.
  auto values = flags::Get();
  const std::string procfs = values.ok() ? (*values)->procfs : flags::Values{}.procfs;
  return utils::JoinPath(procfs, "sys/fs/file-nr");
}

void send(prom::MetricSink& sink, const prom::DescPtr& desc, double value, std::vector<std::string> labels,
          const logger::CollectorLog& log) {
  auto m = prom::NewConstMetric(desc, prom::ValueType::Gauge, value, std::move(labels));
  if (!m.ok()) {
    // Cannot happen with the fixed descriptors; never fail the scrape over it.
    log.Error("Collector execution failed", {{"collector", "filefd"}, {"error", m.error()}});
    return;
  }
  sink.Send(std::move(m).value());
}

}  // namespace

Result<FileFDStats> interpretFileContent(std::string_view content, const std::string& path) {
  const std::string_view trimmed = utils::TrimSpace(content);
  // The views point into content, so they must not outlive it; only the converted numbers are
  // returned.
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  // Each tab ends a field, so adjacent tabs give an empty field instead of being merged. The text
  // 1024, tab, 0, tab, 9000 splits into three fields, of which the first and third are used.
  for (;;) {
    const std::size_t tab = trimmed.find('\t', start);
    if (tab == std::string_view::npos) {
      fields.push_back(trimmed.substr(start));
      break;
    }
    fields.push_back(trimmed.substr(start, tab - start));
    start = tab + 1;
  }
  // Extra fields are accepted, and the middle one is never converted or checked.
  if (fields.size() < 3) return Error::New(fmt::format("unexpected data format in {}", utils::Quote(path)));
  auto allocated = convertToUint64(fields[0], "allocated");
  if (!allocated.ok()) return allocated.error();
  auto maximum = convertToUint64(fields[2], "maximum");
  if (!maximum.ok()) return maximum.error();
  return FileFDStats{*allocated, *maximum};
}

FileFDStatCollector::FileFDStatCollector(std::shared_ptr<const logger::CollectorLog> log)
    : logger_(std::move(log)),
      allocatedDesc_(MustDesc(prom::Desc::New(prom::BuildFQName("node", "filefd", "allocated"),
                                              "Number of allocated file descriptors", {}))),
      maximumDesc_(MustDesc(
          prom::Desc::New(prom::BuildFQName("node", "filefd", "maximum"), "Maximum number of file descriptors", {}))) {}

Result<std::string> FileFDStatCollector::retrieveFileFDStatistics(const std::string& path) const {
  auto fd = utils::OpenHostFile(path);
  if (!fd.ok()) return fd.error();
  // The result is held rather than returned at once, so the descriptor is closed after a failed
  // read too.
  auto content = utils::ReadHostFile(*fd, path, kMaxFileNrBytes);
  // safelyCloseFile: a failed close is reported but does not change the result.
  if (fd->Close() != 0) {
    logger_->Warn("File closure encountered issue", {{"error", Error::FromErrno(errno, "close " + path)}});
  }
  return content;
}

Result<FileFDStats> FileFDStatCollector::parseFileFDStatistics(const std::string& path) const {
  auto content = retrieveFileFDStatistics(path);
  if (!content.ok()) return content.error().Wrap("cannot parse file descriptor stats");
  auto stats = interpretFileContent(*content, path);
  if (!stats.ok()) return stats.error().Wrap("cannot parse file descriptor stats");
  return stats;
}

Status FileFDStatCollector::CollectMetrics(prom::MetricSink& sink) {
  auto stats = parseFileFDStatistics(fileNrPath());
  if (!stats.ok()) return stats.error().Wrap("statistics retrieval failure");
  {
    // The lock covers just the assignment, so a slow sink does not hold up LastStats or another
    // scrape.
    utils::MutexLock lock(metricsMutex_);
    metrics_ = *stats;
  }
  // Each scrape emits the pair it read itself.
  send(sink, allocatedDesc_, static_cast<double>(stats->Allocated), {}, *logger_);
  // The value goes out as a double, so counts above 2^53 may be rounded: 9223372036854775807
  // becomes 9223372036854775808.
  send(sink, maximumDesc_, static_cast<double>(stats->Maximum), {}, *logger_);
  return Status::Ok();
}

Status FileFDStatCollector::Update(prom::MetricSink& sink) {
  return CollectMetrics(sink);
}

void FileFDStatCollector::Collect(prom::MetricSink& sink) {
  // The steady clock does not jump when the wall clock is set, so the duration cannot come out
  // negative.
  const auto start = std::chrono::steady_clock::now();
  const Status status = CollectMetrics(sink);
  if (!status.ok()) {
    logger_->Error("Collector execution failed", {{"collector", "filefd"}, {"error", status.error()}});
  } else {
    logger_->Debug("Collector executed successfully", {{"collector", "filefd"}});
  }
  // Taken after the log call, so the duration covers logging as well as reading and sending the
  // two gauges.
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  // Both are sent after a failure too, so a failed scrape shows as a success value of 0 rather
  // than as a missing sample.
  send(sink, scrapeDurationDesc(), elapsed.count(), {"filefd"}, *logger_);
  send(sink, scrapeSuccessDesc(), status.ok() ? 1.0 : 0.0, {"filefd"}, *logger_);
}

void FileFDStatCollector::Describe(prom::DescSink& sink) {
  sink.Send(allocatedDesc_);
  sink.Send(maximumDesc_);
}

FileFDStats FileFDStatCollector::LastStats() const {
  // Returns a copy made under the lock. Both numbers are zero until a read succeeds, and a failed
  // read leaves the earlier pair.
  utils::MutexLock lock(metricsMutex_);
  return metrics_;
}

std::shared_ptr<FileFDStatCollector> NewFileFDStatCollector(std::shared_ptr<const logger::CollectorLog> log) {
  return std::make_shared<FileFDStatCollector>(std::move(log));
}

void registerFileFDCollector() {
  // Construction cannot fail, so there is nothing to abort on.
  exporter::Register(NewFileFDStatCollector(initializeGlobalLogger()));
}

}  // namespace mirebeck::metrics
