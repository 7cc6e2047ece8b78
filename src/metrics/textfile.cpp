/*
 * Turns the configured directories, files and glob patterns into a list of ".prom" files, parses
 * them and re-sends the samples on scrapes. A refresh runs getAllFilePaths, then processFile per
 * path, and fills a new Cache that cache_ publishes inside a Snapshot; Update and the query
 * methods read only such a snapshot. Collect refreshes first and publishes second, so a scrape
 * that performs a due refresh already sends its result. A file that fails is left out and raises
 * the scrape error, while a refresh that fails as a whole keeps the former cache in service.
 */
#include "metrics/textfile.h"

#include <malloc.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "flags/values.h"
#include "metrics/must.h"
#include "metrics/register.h"
#include "metrics/textfile_reader.h"
#include "utils/file.h"
#include "utils/glob.h"
#include "utils/path.h"
#include "utils/quote.h"

namespace mirebeck::metrics {

namespace {

constexpr std::string_view kNamespace = "node";
constexpr std::string_view kSubsystem = "textfile";

prom::DescPtr mustDesc(std::string_view name, std::string help, std::vector<std::string> variableLabels = {}) {
  return MustDesc(
      prom::Desc::New(prom::BuildFQName(kNamespace, kSubsystem, name), std::move(help), std::move(variableLabels)));
}

// The label values must match the descriptor's variable labels in number. The mtime gauge is not
// built here: its label is a path found on disk, and refreshFiles treats a failure there as a
// failed file.
prom::MetricPtr mustGauge(const prom::DescPtr& desc, double value, std::vector<std::string> labelValues = {}) {
  return MustMetric(prom::NewConstMetric(desc, prom::ValueType::Gauge, value, std::move(labelValues)));
}

// The descriptors shared by every TextfileCollector, built once.
struct TextfileDescs {
  prom::DescPtr mtime = mustDesc(
      "mtime_seconds", "Unix timestamp of the last modification time of successfully read text files", {"file"});
  prom::DescPtr scrapeError =
      mustDesc("scrape_error", "Indicates if there was an error opening or reading a file (1 = error, 0 = success)");
  prom::DescPtr filesTotal = mustDesc("files_total", "Total number of text files processed");
  prom::DescPtr metricsTotal = mustDesc("metrics_total", "Total number of metrics processed");
  prom::DescPtr processingTime = mustDesc("processing_time_seconds", "Time spent processing text files");
};

// Built at the first call; the language makes concurrent first callers wait for that one
// construction, and no order among static objects of different source files matters.
const TextfileDescs& descs() {
  static const TextfileDescs d;
  return d;
}

bool hasPromSuffix(std::string_view name) {
  constexpr std::string_view suffix = ".prom";
  // The size test must come first: for a shorter name the unsigned subtraction would wrap and
  // substr would throw. The match is case-sensitive and at the end only, so "a.prom" passes while
  // "a.PROM" and "a.prom.tmp" do not.
  return name.size() >= suffix.size() && name.substr(name.size() - suffix.size()) == suffix;
}

// The text of the sample's descriptor had the line been a constant metric
// of its own, every label a constant one (as Desc::String writes it).
void describeSample(const prom::ConstMetric& m, std::string& out) {
  const prom::Desc& d = *m.GetDesc();
  // Assigns where the later lines append, because GetFileMetrics passes the same string for sample
  // after sample.
  out = "Desc{fqName: ";
  out += utils::Quote(d.FqName());
  out += ", help: ";
  out += utils::Quote(d.Help());
  out += ", constLabels: {";
  // Two kinds of index meet here: LabelName takes the entry stored at place k of SortedLabels(),
  // SortedLabelValue takes k itself. Swapping them would pair a name with another label's value.
  for (std::size_t k = 0; k < d.SortedLabels().size(); ++k) {
    if (k > 0) out += ",";
    out += d.LabelName(d.SortedLabels()[k]);
    out += "=";
    out += utils::Quote(m.SortedLabelValue(k));
  }
  out += "}, variableLabels: {}}";
}

// When a replaced cache is freed and the allocator then holds more free
// memory than is in use by this much, the free pages go back to the system.
// Below that the next refresh reuses them: a refresh builds the new cache
// while the old one lives, so free memory about the size of the cache is
// the normal state between refreshes.
constexpr std::size_t kReturnMemoryBytes = 4 * 1024 * 1024;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizedAllocator = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// Clang answers through __has_feature, which needs this nested #if: a preprocessor without it
// could not parse the call in the outer condition.
constexpr bool kSanitizedAllocator = true;
#else
constexpr bool kSanitizedAllocator = false;
#endif
#else
constexpr bool kSanitizedAllocator = false;
#endif

// Freed samples lie between memory still in use, where the allocator keeps
// them resident; only a trim gives those pages back. Threads that refresh
// in turn leave free memory in more than one allocator arena, and a refresh
// after files were deleted leaves far more free than used.
void returnFreedMemory() {
  // Under a sanitizer the allocator is the sanitizer's own, and the C
  // library's heap, which these calls walk, was never set up.
  if constexpr (kSanitizedAllocator) return;
  // fordblks is the free bytes, uordblks those in use. With 10 MiB in use, 13 MiB free stays as it
  // is, while 15 MiB exceeds 10 + 4 and is trimmed.
  const struct mallinfo2 heap = ::mallinfo2();
  if (heap.fordblks > heap.uordblks + kReturnMemoryBytes) ::malloc_trim(0);
}

// Uses the steady clock rather than options_.clock, so neither a change of the system time nor a
// test clock alters the durations.
double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

// options_ is declared before cache_, whose arguments read it. emptyCache runs while later members
// are still unbuilt, so it must use nothing but descs().
TextfileCollector::TextfileCollector(Options options)
    : options_(std::move(options)),
      cache_(kRefreshInterval, options_.clock != nullptr ? *options_.clock : utils::SystemClock(),
             CacheReading::Counts::SuccessOnly, std::make_shared<const Snapshot>(Snapshot{emptyCache()})) {
  // The logger comes first because initializePaths writes to it. A failure to take the paths is
  // not fatal: paths_ stays empty and refreshFiles tries again.
  initializeLogger();
  initializeDescriptors();
  Status paths = initializePaths();
  if (!paths.ok()) logger_->Warn("Initial textfile paths setup failed", {{"error", paths.error()}});
}

TextfileCollector::Cache::~Cache() {
  const bool held = !files.empty();
  // Members die only after the destructor body, so the blocks are dropped here by hand; otherwise
  // their samples would still count as in use when the heap is measured. The flag is taken
  // beforehand because this line empties the list.
  files = {};
  if (held) returnFreedMemory();
}

Result<std::shared_ptr<TextfileCollector>> NewTextFileCollector(TextfileCollector::Options options) {
  return std::make_shared<TextfileCollector>(std::move(options));
}

void TextfileCollector::initializeLogger() {
  logger_ = std::make_unique<logger::CollectorLog>(options_.logLevel, options_.logWriter);
}

void TextfileCollector::initializeDescriptors() {
  collectorStatus_ = CollectorStatus(kSubsystem, "Textfile collector status (1 = success, 0 = failure)");
  scrapeErrorNo_ = mustGauge(descs().scrapeError, 0);
  scrapeErrorYes_ = mustGauge(descs().scrapeError, 1);
}

// Gives Current() a usable cache before the first refresh. Both totals are set because Update
// sends them without a null check.
std::shared_ptr<const TextfileCollector::Cache> TextfileCollector::emptyCache() const {
  auto cache = std::make_shared<Cache>();
  cache->filesTotal = mustGauge(descs().filesTotal, 0);
  cache->metricsTotal = mustGauge(descs().metricsTotal, 0);
  return cache;
}

Status TextfileCollector::initializePaths() {
  auto values = flags::Get();
  if (!values.ok()) return values.error();
  std::size_t count = 0;
  {
    utils::MutexLock lock(pathsMutex_);
    if (!paths_.empty()) return Status::Ok();  // taken meanwhile
    paths_ = (*values)->textfileDirectories;
    // An empty list means "not taken yet"; the option's own default is one
    // empty entry, so keep that shape.
    if (paths_.empty()) paths_.emplace_back();
    // Copied under the lock so that the log line can be written after its release.
    count = paths_.size();
  }
  logger_->Info("Textfile directories initialized", {{"count", count}});
  return Status::Ok();
}

void TextfileCollector::Describe(prom::DescSink& sink) {
  sink.Send(collectorStatus_.Desc());
  sink.Send(descs().mtime);
  sink.Send(descs().scrapeError);
  sink.Send(descs().filesTotal);
  sink.Send(descs().metricsTotal);
  sink.Send(descs().processingTime);
}

void TextfileCollector::Collect(prom::MetricSink& sink) {
  const auto start = std::chrono::steady_clock::now();
  // When this yields nothing there is no refresh outcome to report, and only the Update phase
  // below is. Update runs after a failed refresh too, since the held cache can still be served.
  if (auto refreshed = cache_.RefreshIfStale([this](const auto& held) { return refreshFiles(held); })) {
    collectorStatus_.Report(sink, *logger_, CollectorStatus::Phase::Refresh, *refreshed,
                            "Failed to refresh text files");
  }
  collectorStatus_.Report(sink, *logger_, CollectorStatus::Phase::Update, Update(sink),
                          "Failed to update textfile metrics");
  // Built anew per scrape and sent last, so it covers any refresh plus the sending; on a scrape
  // served from the cache it is the sending time alone.
  sink.Send(mustGauge(descs().processingTime, secondsSince(start)));
}

Status TextfileCollector::RefreshNow() {
  return cache_.RefreshNow([this](const auto& held) { return refreshFiles(held); });
}

// Failures have two levels. An error status, from the path list or the search, leaves the cache
// due, so the next scrape tries again. Single bad files still return Ok with the flag set, which
// restarts the interval: such a file is read again only at the next refresh.
TextfileCollector::CacheReading::Refreshed TextfileCollector::refreshFiles(const CacheReading::SnapshotPtr& held) {
  logger_->Info("Refreshing text files");
  const auto start = std::chrono::steady_clock::now();
  // A failed refresh keeps the cache in service and shows in the scrape error.
  auto failed = [&held](Error error) -> CacheReading::Refreshed {
    return {std::make_shared<const Snapshot>(Snapshot{held->cache, true}), std::move(error)};
  };

  std::vector<std::string> paths;
  {
    utils::MutexLock lock(pathsMutex_);
    paths = paths_;
  }
  // Empty means that the constructor could not take the list. After a successful initializePaths
  // it holds at least one entry, whether this thread or another filled it, so it is copied again.
  if (paths.empty()) {
    Status taken = initializePaths();
    if (!taken.ok()) return failed(taken.error());
    utils::MutexLock lock(pathsMutex_);
    paths = paths_;
  }

  auto found = getAllFilePaths(paths);
  if (!found.ok()) return failed(found.error());

  auto cache = std::make_shared<Cache>();
  cache->files.reserve(found->size());
  std::size_t errors = 0;
  for (const std::string& path : *found) {
    auto file = processFile(path);
    // A read or parse error is carried over into mtime, so the single check below covers both a
    // bad file and a gauge that could not be built. Past that check, file is known to hold a
    // value.
    Result<prom::MetricPtr> mtime = file.ok() ? prom::NewConstMetric(descs().mtime, prom::ValueType::Gauge,
                                                                     static_cast<double>(file->mtimeSeconds), {path})
                                              : Result<prom::MetricPtr>(file.error());
    if (!mtime.ok()) {
      logger_->Warn("Failed to process text file", {{"file", path}, {"error", mtime.error()}});
      ++errors;
      continue;
    }
    // Counted before the next line moves samples away.
    cache->metricCount += file->samples->Metrics().size();
    cache->files.push_back({std::move(*mtime), std::move(file->samples)});
  }
  // Counts the files kept, not those found: with 5 found and 2 failed the gauge is 3 and the
  // scrape error is 1. The metric total likewise leaves out the mtime gauges.
  cache->filesTotal = mustGauge(descs().filesTotal, static_cast<double>(cache->files.size()));
  cache->metricsTotal = mustGauge(descs().metricsTotal, static_cast<double>(cache->metricCount));
  logger_->Info("Text files refreshed", {{"files", cache->files.size()},
                                         {"metrics", cache->metricCount},
                                         {"errors", errors},
                                         {"duration_seconds", secondsSince(start)}});
  return {std::make_shared<const Snapshot>(Snapshot{std::move(cache), errors > 0}), Status::Ok()};
}

// An invalid pattern, a missing path or an unreadable directory is logged and passed over. Any
// other stat error ends the search and with it the whole refresh, so the former cache stays
// instead of one that silently lacks files.
Result<std::vector<std::string>> TextfileCollector::getAllFilePaths(const std::vector<std::string>& paths) const {
  std::vector<std::string> files;
  for (const std::string& entry : paths) {
    auto matches = utils::Glob(entry);
    if (!matches.ok()) {
      logger_->Warn("Invalid glob pattern", {{"pattern", entry}, {"error", matches.error()}});
      continue;
    }
    // Without a match the entry is tried as a literal path. A directory really named "data[1]" is
    // found this way, as the pattern itself matches only "data1".
    if (matches->empty()) matches->push_back(entry);
    for (const std::string& candidate : *matches) {
      auto st = utils::Stat(candidate);
      if (!st.ok()) {
        if (st.error().Errno() == ENOENT) {
          logger_->Debug("Path does not exist", {{"path", candidate}});
          continue;
        }
        return Error::Wrapped(fmt::format("failed to stat path {}: {}", candidate, st.error().Message()), st.error());
      }
      if (S_ISDIR(st->st_mode)) {
        auto entries = utils::ReadDirSorted(candidate);
        if (!entries.ok()) {
          logger_->Warn("Failed to read directory", {{"path", candidate}, {"error", entries.error()}});
          continue;
        }
        for (const utils::DirEntry& e : *entries) {
          // Only the directory's own entries are looked at; subdirectories are not descended into.
          if (!e.isDir && hasPromSuffix(e.name)) files.push_back(utils::JoinPath(candidate, e.name));
        }
        continue;
      }
      if (hasPromSuffix(candidate)) files.push_back(candidate);
    }
  }
  std::sort(files.begin(), files.end());
  files.erase(std::unique(files.begin(), files.end()), files.end());
  logger_->Debug("Found text files", {{"count", files.size()}});
  return files;
}

Result<TextfileCollector::ProcessedFile> TextfileCollector::processFile(const std::string& path) const {
  auto file = textfile::readTextFile(path);
  if (!file.ok()) return file.error();
  // Takes over the content by move; of file only mtimeSeconds is used afterwards.
  auto samples = textfile::parseMetrics(std::move(file->content), path, *logger_);
  if (!samples.ok()) return samples.error();
  return ProcessedFile{std::move(*samples), file->mtimeSeconds};
}

Status TextfileCollector::Update(prom::MetricSink& sink) {
  // Taken once and used throughout, so the samples, totals and error flag sent belong to the same
  // refresh even if another one publishes meanwhile.
  const auto snapshot = cache_.Current();
  const std::shared_ptr<const Cache>& cache = snapshot->cache;
  exportMTimes(*cache, sink);
  std::size_t count = 0;
  for (const CachedFile& file : cache->files) {
    // Owned through the cache: see Cache.
    sink.SendBlock(std::shared_ptr<const void>(cache, file.samples.get()), file.samples->Metrics());
    count += file.samples->Metrics().size();
  }
  sink.Send(cache->filesTotal);
  sink.Send(cache->metricsTotal);
  sink.Send(snapshot->lastRefreshFailed ? scrapeErrorYes_ : scrapeErrorNo_);
  logger_->Debug("Textfile metrics updated", {{"files", cache->files.size()}, {"metrics", count}});
  return Status::Ok();
}

void TextfileCollector::exportMTimes(const Cache& cache, prom::MetricSink& sink) const {
  for (const CachedFile& file : cache.files) sink.Send(file.mtime);
}

std::vector<std::string> TextfileCollector::GetProcessedFiles() const {
  // Holding the snapshot keeps the cache alive during the loop, and the paths are copied out, so
  // the result outlives it.
  const auto snapshot = cache_.Current();
  std::vector<std::string> out;
  out.reserve(snapshot->cache->files.size());
  for (const CachedFile& file : snapshot->cache->files) out.push_back(file.samples->Path());
  return out;
}

// A plain substring search over name, help and labels. A metric counts once however often the text
// occurs in it, and an empty text matches every metric. The descriptor text is rebuilt for each
// sample, so the cost grows with the whole cache.
std::size_t TextfileCollector::GetFileMetrics(std::string_view text) const {
  const auto snapshot = cache_.Current();
  const Cache& cache = *snapshot->cache;
  std::size_t count = 0;
  std::string described;
  for (const CachedFile& file : cache.files) {
    for (const prom::ConstMetric& m : file.samples->Metrics()) {
      describeSample(m, described);
      if (described.find(text) != std::string::npos) ++count;
    }
  }
  return count;
}

void registerTextfileCollector() {
  RegisterOrAbort("failed to create textfile collector", []() -> Result<std::shared_ptr<Collector>> {
    auto collector = NewTextFileCollector();
    if (!collector.ok()) return collector.error();
    // Converted by hand because a Result of the derived pointer is a different type from a Result
    // of the base pointer.
    return std::shared_ptr<Collector>(std::move(*collector));
  });
}

}  // namespace mirebeck::metrics
