/*
 * Publishes per-CPU kernel network counters from a cache of parsed files. A refresh lists the
 * directory, parses each file and returns a new cache. Collect refreshes when due and then calls
 * Update, which builds each file's counters on first use and sends them. Cached files are shared
 * between concurrent scrapes, so their counters are filled under a once flag, while the descriptor
 * map outlives refreshes and has its own lock.
 */
#include "metrics/lnstat.h"

#include <sys/stat.h>

#include <cerrno>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "metrics/register.h"
#include "utils/glob.h"
#include "utils/lower_case.h"
#include "utils/path.h"

namespace mirebeck::metrics {

// One parsed file and its counters. The counters are built once, at the
// first emission after the refresh that parsed the file, and then re-sent by
// every scrape until a refresh replaces the cache.
struct LnstatCollector::CachedStatFile {
  // The cache holds these objects as const, hence the mutable members. They are written inside
  // call_once in processStatFile and must be read only after it has returned.
  explicit CachedStatFile(NetworkStatFile f) : file(std::move(f)) {}
  const NetworkStatFile file;
  mutable std::once_flag built;
  mutable std::vector<prom::MetricPtr> counters;
  mutable std::optional<Error> error;
};

// Each separator is replaced on its own and runs are not merged: "Hash-Hits" gives "hash_hits",
// but "a: b" gives "a__b".
std::string sanitizeMetricName(std::string_view name) {
  std::string replaced(name);
  for (char& c : replaced) {
    if (c == ' ' || c == '-' || c == '.' || c == ':') c = '_';
  }
  return utils::LowerUnicode(replaced);
}

// The reading starts from an empty cache object because Update and the getters use the current
// cache without a null check. The logger must be set up before the first refresh, which writes to
// it.
LnstatCollector::LnstatCollector(LnstatPaths paths, const utils::Clock& clock, logger::CollectorLog::Writer logWriter)
    : paths_(std::move(paths)),
      statsCache_(std::chrono::minutes(5), clock, StatsReading::Counts::SuccessOnly,
                  std::make_shared<const StatsCache>()) {
  initializeLogger(std::move(logWriter));
  initializeDescriptors();
  if (Status s = statsCache_.RefreshNow([this](const auto&) { return refreshStats(); }); !s.ok()) {
    logger_->Warn("Initial lnstat data load failed", {{"error", s.error()}});
  }
}

LnstatCollector::~LnstatCollector() = default;

void LnstatCollector::initializeLogger(logger::CollectorLog::Writer writer) {
  logger_ = std::make_unique<logger::CollectorLog>(logger::CollectorLog::Level::Info, std::move(writer));
}

void LnstatCollector::initializeDescriptors() {
  collectorStatus_ = CollectorStatus("lnstat", "Lnstat collector status (1 = success, 0 = failure)");
}

Result<std::vector<std::string>> LnstatCollector::getStatFiles() const {
  const std::string dir = utils::JoinPath(utils::JoinPath(paths_.procPath, "net"), "stat");
  struct stat st {};
  // Only a missing directory gets the sentinel error. Any other stat failure falls through, and
  // the listing below then reports what it runs into.
  if (::stat(dir.c_str(), &st) != 0 && errno == ENOENT) {
    return Error::Wrapped(fmt::format("{}: {}", kProcStatDirNotFound.text, dir), Error::From(kProcStatDirNotFound));
  }
  auto entries = utils::ReadDirSorted(dir);
  if (!entries.ok()) return entries.error().Wrap("failed to list stat files");
  std::vector<std::string> paths;
  for (const utils::DirEntry& entry : *entries) {
    std::string path = utils::JoinPath(dir, entry.name);
    struct stat fst {};
    // An entry that vanished after the listing, or that cannot be examined, is passed over
    // silently. Links are followed, so a link to a directory is skipped too.
    if (::stat(path.c_str(), &fst) != 0 || S_ISDIR(fst.st_mode)) continue;
    paths.push_back(std::move(path));
  }
  return paths;
}

// Builds a complete new cache and leaves the current one alone, so scrapes under way keep a
// consistent set of files. A file that does not parse is logged and left out, and the refresh
// still succeeds; it fails only when the files cannot be listed.
LnstatCollector::StatsReading::Refreshed LnstatCollector::refreshStats() {
  logger_->Info("Refreshing network statistics data");
  auto paths = getStatFiles();
  if (!paths.ok()) return {nullptr, paths.error()};
  auto fresh = std::make_shared<StatsCache>();
  fresh->files.reserve(paths->size());
  for (const std::string& path : *paths) {
    auto parsed = parseStatFile(path, *logger_);
    if (!parsed.ok()) {
      logger_->Warn("Failed to parse stat file", {{"file", path}, {"error", parsed.error()}});
      continue;
    }
    fresh->files.push_back(std::make_shared<const CachedStatFile>(std::move(parsed).value()));
  }
  logger_->Info("Network statistics refreshed", {{"files", fresh->files.size()}});
  return {std::move(fresh), Status::Ok()};
}

void LnstatCollector::Collect(prom::MetricSink& sink) {
  // The Refresh phase is reported only when a refresh was due. Update follows even after a failed
  // one.
  if (auto refreshed = statsCache_.RefreshIfStale([this](const auto&) { return refreshStats(); })) {
    collectorStatus_.Report(sink, *logger_, CollectorStatus::Phase::Refresh, *refreshed,
                            "Failed to refresh lnstat data");
  }
  collectorStatus_.Report(sink, *logger_, CollectorStatus::Phase::Update, Update(sink),
                          "Failed to update lnstat metrics");
}

Status LnstatCollector::Update(prom::MetricSink& sink) {
  const auto cache = statsCache_.Current();
  if (cache->files.empty()) {
    logger_->Debug("No network statistics data available");
    return Status::Ok();
  }
  // One bad file does not hold back the others: their counters are sent, yet the returned status
  // is a failure. With three files of which one fails, two are published and Update returns that
  // one's error.
  std::optional<Error> lastError;
  std::size_t success = 0;
  for (const auto& file : cache->files) {
    if (Status s = processStatFile(file, sink); !s.ok()) {
      logger_->Warn("Failed to process stat file", {{"file", file->file.Filename}, {"error", s.error()}});
      lastError = s.error();
      continue;
    }
    ++success;
  }
  logger_->Debug("Processed network statistics", {{"files", cache->files.size()}, {"success", success}});
  if (lastError) return *lastError;
  return Status::Ok();
}

Status LnstatCollector::processStatFile(const std::shared_ptr<const CachedStatFile>& file, prom::MetricSink& sink) {
  // Concurrent scrapes of one file wait here until the first has built the counters, and then see
  // the finished list. The error is kept as well, so a file without field names fails at every
  // scrape until a refresh replaces it.
  std::call_once(file->built, [&] { buildCounters(*file); });
  if (file->error) return *file->error;
  // The cached file keeps its counters, unchanged while it lives.
  sink.SendList(file, file->counters);
  return Status::Ok();
}

void LnstatCollector::buildCounters(const CachedStatFile& cached) {
  const NetworkStatFile& f = cached.file;
  // An empty file gets here, since parseStatFile returns it without field names and without an
  // error.
  if (f.Headers.empty()) {
    cached.error = Error::New(fmt::format("no headers in file {}", f.Filename));
    return;
  }
  // A counter the metrics library refuses (a file name that is not valid
  // UTF-8, say) is left out; the file's other counters are still published.
  std::size_t dropped = 0;
  std::optional<Error> dropError;
  std::vector<std::string> cpuLabels(f.Stats.size());
  for (std::size_t cpu = 0; cpu < f.Stats.size(); ++cpu) cpuLabels[cpu] = fmt::format("{}", cpu);
  for (const std::string& header : f.Headers) {
    // The descriptor depends on the field and not on the CPU, so one lookup serves the whole inner
    // loop. A failure is not acted on until a value turns up, so a field without values adds
    // nothing to the dropped count.
    auto desc = getOrCreateDesc(sanitizeMetricName(header) + "_total", f.Filename);
    for (std::size_t cpu = 0; cpu < f.Stats.size(); ++cpu) {
      const auto& counts = f.Stats[cpu];
      // CPUs without a data line have no entry, and a field whose value was absent or unreadable
      // is not in the map. Both are left out instead of being published as 0.
      if (!counts) continue;
      const auto it = counts->find(header);
      if (it == counts->end()) continue;
      if (!desc.ok()) {
        // Counted per lost counter: a refused descriptor with values for four CPUs adds 4.
        ++dropped;
        dropError = desc.error();
        continue;
      }
      // A double holds integers exactly up to 2^53, so a count of 9007199254740993 is published as
      // 9007199254740992.
      auto m = prom::NewConstMetric(*desc, prom::ValueType::Counter, static_cast<double>(it->second),
                                    {f.Filename, cpuLabels[cpu]});
      if (!m.ok()) {
        ++dropped;
        dropError = m.error();
        continue;
      }
      cached.counters.push_back(std::move(m).value());
    }
  }
  if (dropped > 0) {
    logger_->Warn("Dropped lnstat counters", {{"file", f.Filename}, {"count", dropped}, {"error", *dropError}});
  }
}

// Looks up under the reader lock and builds with no lock held. Two threads may both miss and build
// the same descriptor; the later store replaces an equal one, which does no harm. Failures are not
// stored, so they are tried again for the next cached file.
Result<prom::DescPtr> LnstatCollector::getOrCreateDesc(const std::string& namePart, const std::string& fileName) {
  // "/" cannot occur in a file name, so two different pairs never share a key.
  const std::string key = fileName + "/" + namePart;
  {
    utils::ReaderLock lock(descsMutex_);
    if (auto it = metricDescs_.find(key); it != metricDescs_.end()) return it->second;
  }
  auto desc = prom::Desc::New("node_lnstat_" + namePart, "Linux network cache statistics", {"subsystem", "cpu"});
  if (!desc.ok()) return desc.error();
  utils::WriterLock lock(descsMutex_);
  metricDescs_[key] = *desc;
  return desc;
}

void LnstatCollector::Describe(prom::DescSink& sink) {
  sink.Send(collectorStatus_.Desc());
  // The lock is held while sending, so the sink must not lead back into getOrCreateDesc, which
  // takes the writer lock.
  utils::ReaderLock lock(descsMutex_);
  for (const auto& [key, desc] : metricDescs_) sink.Send(desc);
}

std::vector<std::string> LnstatCollector::GetStatFileNames() const {
  const auto cache = statsCache_.Current();
  std::vector<std::string> names;
  names.reserve(cache->files.size());
  for (const auto& f : cache->files) names.push_back(f->file.Filename);
  return names;
}

std::vector<std::string> LnstatCollector::GetStatHeaders(std::string_view fileName) const {
  const auto cache = statsCache_.Current();
  for (const auto& f : cache->files) {
    if (f->file.Filename == fileName) return f->file.Headers;
  }
  return {};
}

std::optional<std::uint64_t> LnstatCollector::GetStatValue(std::string_view fileName, std::string_view field,
                                                           std::int64_t cpu) const {
  // Must come before the conversion, which would turn -1 into 18446744073709551615.
  if (cpu < 0) return std::nullopt;
  const auto index = static_cast<std::uint64_t>(cpu);
  const auto cache = statsCache_.Current();
  for (const auto& f : cache->files) {
    if (f->file.Filename != fileName || index >= f->file.Stats.size()) continue;
    const auto& counts = f->file.Stats[index];
    if (!counts) continue;
    if (auto it = counts->find(std::string(field)); it != counts->end()) return it->second;
  }
  return std::nullopt;
}

// Constructing the collector already reads /proc once. A failed load is logged by the constructor,
// so it is not returned as an error here.
Result<std::shared_ptr<Collector>> NewLnstatCollector() {
  return std::shared_ptr<Collector>(std::make_shared<LnstatCollector>());
}

void registerLnstatCollector() {
  RegisterOrAbort("failed to create lnstat collector", NewLnstatCollector);
}

}  // namespace mirebeck::metrics
