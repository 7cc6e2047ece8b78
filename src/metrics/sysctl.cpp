/*
 * Exports configured kernel tunables read from files under a procfs root, as numeric gauges or as
 * info metrics carrying the text in a label. The flags are parsed once into an immutable list of
 * Sysctl entries, and readings are kept in a parallel list where position i belongs to entry i.
 * Collect refreshes all readings when they are stale, then Update turns each into metrics,
 * rereading single values that are absent or old. Published lists and values are replaced rather
 * than changed, so concurrent scrapes can keep using the snapshot they hold. The entry list and
 * the descriptor cache each have their own mutex.
 */
#include "metrics/sysctl.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "flags/values.h"
#include "metrics/must.h"
#include "metrics/register.h"
#include "utils/duration.h"
#include "utils/host_file.h"
#include "utils/list_text.h"
#include "utils/lower_case.h"
#include "utils/number.h"
#include "utils/path.h"
#include "utils/space.h"

namespace mirebeck::metrics {

namespace {

// A tunable file is read up to this size; the rest is ignored.
constexpr std::size_t kMaxSysctlFileBytes = 1024 * 1024;
// A word this long ends the word scan, like a bounded token scanner.
constexpr std::size_t kMaxSysctlWordBytes = 64 * 1024;
// How long a value is served before it is read again.
constexpr utils::Duration kRefreshInterval = std::chrono::minutes(5);

std::string indexText(std::size_t i) {
  return fmt::format("{}", i);
}

Error noValuesError(const Sysctl& s) {
  return Error::New(fmt::format("sysctl {} has no values", s.Name));
}

Error onlyOneValueError(const Sysctl& s) {
  return Error::New(fmt::format("sysctl {} has only one value, but expected {}", s.Name, utils::FormatList(s.Keys)));
}

Error countMismatchError(const Sysctl& s, std::size_t values) {
  return Error::New(fmt::format("sysctl {} has {} values but only {} keys defined", s.Name, values, s.Keys.size()));
}

// What shaping an entry without a value gives; the missing value's kind
// prints as <nil>.
Error unsupportedValueError() {
  return Error::Wrapped(fmt::format("{}: <nil>", kUnsupportedSysctlValueType.text),
                        Error::From(kUnsupportedSysctlValueType));
}

// Used right after a successful read, where the value is one of three kinds; whatever is not an
// array is reported as a string.
const char* valueTypeOf(const SysctlValue& value) {
  if (std::holds_alternative<SysctlIntArray>(value)) return "int_array";
  if (std::holds_alternative<SysctlStringArray>(value)) return "string_array";
  return "string";
}

}  // namespace

// Only these separators are replaced, and other characters pass through apart from lower-casing:
// "net.ipv4.conf/All" becomes "net_ipv4_conf_all".
std::string sanitizeSysctlMetricName(std::string_view name) {
  std::string replaced(name);
  for (char& c : replaced) {
    if (c == ' ' || c == '.' || c == ':' || c == '-' || c == '/') c = '_';
  }
  return utils::LowerUnicode(replaced);
}

// The kind depends on the words, not on the configuration. "4096 87380 6291456" becomes three
// integers, while "cubic" becomes a string array of one word. A plain string results only when no
// words remain, as with a blank file.
SysctlValue classifySysctlContent(std::string_view content) {
  std::vector<std::string_view> words = utils::SplitFields(content);
  for (std::size_t i = 0; i < words.size(); ++i) {
    // The long word and everything after it are dropped. If it is the first word, none are left
    // and the trimmed content is returned as a plain string.
    if (words[i].size() >= kMaxSysctlWordBytes) {
      words.resize(i);
      break;
    }
  }
  if (words.empty()) return std::string(utils::TrimSpace(content));
  SysctlIntArray ints;
  ints.reserve(words.size());
  for (std::string_view w : words) {
    auto v = utils::ParseInt64(w);
    // One word that is not an integer turns the whole list into strings, so "1 x 2" gives three
    // strings and no numbers. The words are views into content and are copied here because the
    // result outlives it.
    if (!v.ok()) return SysctlStringArray(words.begin(), words.end());
    ints.push_back(*v);
  }
  return ints;
}

// The logger comes first because the later steps log through it. Failing to get the flags is only
// a warning: initialized_ stays false, and the next Update or Describe tries again.
SysctlCollector::SysctlCollector(SysctlPaths paths, const utils::Clock& clock, logger::CollectorLog::Writer logWriter)
    : paths_(std::move(paths)),
      clock_(clock),
      sysctls_(std::make_shared<const std::vector<Sysctl>>()),
      values_(kRefreshInterval, clock, ValuesReading::Counts::EveryRefresh, std::make_shared<const Readings>()) {
  initializeLogger(std::move(logWriter));
  initializeDescriptors();
  utils::MutexLock lock(configMutex_);
  if (Status s = initializeSysctls(); !s.ok()) {
    logger_->Warn("Initial sysctl configuration failed", {{"error", s.error()}});
  }
}

void SysctlCollector::initializeLogger(logger::CollectorLog::Writer writer) {
  logger_ = std::make_unique<logger::CollectorLog>(logger::CollectorLog::Level::Info, std::move(writer));
}

void SysctlCollector::initializeDescriptors() {
  collectorStatus_ = CollectorStatus("sysctl", "Sysctl collector status (1 = success, 0 = failure)");
  infoDesc_ = MustDesc(prom::Desc::New(prom::BuildFQName("node", "sysctl", "info"), "Sysctl configuration information",
                                       {"name", "value", "index"}));
}

// Both callers hold configMutex_, which guards initialized_ and sysctls_. The work is done once;
// only a failure to get the flags returns an error and leaves it to be repeated. An entry that
// does not parse is logged and skipped without failing the rest.
Status SysctlCollector::initializeSysctls() {
  if (initialized_) return Status::Ok();
  logger_->Info("Initializing sysctl collector configuration");
  auto values = flags::Get();
  if (!values.ok()) return values.error();
  std::vector<Sysctl> entries;
  for (const std::string& entry : (*values)->sysctlInclude) {
    auto s = parseSysctlConfig(entry, true);
    if (!s.ok()) {
      logger_->Warn("Failed to parse sysctl include", {{"include", entry}, {"error", s.error()}});
      continue;
    }
    entries.push_back(std::move(s).value());
  }
  // Numeric entries come before info entries, and this order fixes the positions by which readings
  // are matched to entries.
  for (const std::string& entry : (*values)->sysctlIncludeInfo) {
    auto s = parseSysctlConfig(entry, false);
    if (!s.ok()) {
      logger_->Warn("Failed to parse sysctl include info", {{"include", entry}, {"error", s.error()}});
      continue;
    }
    entries.push_back(std::move(s).value());
  }
  // The list is swapped in whole, so a caller that already took the previous pointer keeps a
  // complete, unchanging list.
  sysctls_ = std::make_shared<const std::vector<Sysctl>>(std::move(entries));
  initialized_ = true;
  logger_->Info("Sysctl collector initialized", {{"count", sysctls_->size()}});
  return Status::Ok();
}

// Unlike sysctls(), this retries a configuration that has not succeeded yet, so Update and
// Describe use it.
Result<SysctlCollector::Entries> SysctlCollector::initializedSysctls() {
  utils::MutexLock lock(configMutex_);
  if (Status s = initializeSysctls(); !s.ok()) return s.error();
  return sysctls_;
}

// Returns the list as it stands, which is empty until initialization has succeeded.
SysctlCollector::Entries SysctlCollector::sysctls() const {
  utils::MutexLock lock(configMutex_);
  return sysctls_;
}

// Splits "name:key1,key2". For example, "net.ipv4.tcp_rmem:min,default,max" gives that name and
// three keys, and text without a colon gives no keys. The name is trimmed and must not be empty;
// the keys are kept as written, spaces included.
Result<Sysctl> SysctlCollector::parseSysctlConfig(std::string_view text, bool numeric) const {
  Sysctl s;
  std::string_view name = text;
  if (const std::size_t colon = text.find(':'); colon != std::string_view::npos) {
    name = text.substr(0, colon);
    std::string_view rest = text.substr(colon + 1);
    for (;;) {
      // Without a further comma the position is npos, and substr then takes all the remaining text
      // as the last key.
      const std::size_t comma = rest.find(',');
      s.Keys.emplace_back(rest.substr(0, comma));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  name = utils::TrimSpace(name);
  if (name.empty()) return Error::From(kEmptySysctlName);
  s.Name = std::string(name);
  s.Numeric = numeric;
  s.Description = fmt::format("sysctl {}", s.Name);
  return s;
}

Result<std::string> SysctlCollector::sysctlToPath(std::string_view name) const {
  // Refused before anything touches the file system.
  if (name.find("..") != std::string_view::npos || (!name.empty() && name.front() == '/')) {
    // The test is for two dots in a row anywhere, so a name like "net..ipv4" is refused as well.
    return Error::From(kSysctlPathTraversal);
  }
  std::string relative(name);
  // Dots separate directories: "net.ipv4.ip_forward" becomes "net/ipv4/ip_forward" below the root.
  // A name already written with slashes is left alone and reaches the same file.
  for (char& c : relative) {
    if (c == '.') c = '/';
  }
  std::string path = utils::JoinPath(paths_.procSys, relative);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    return Error::Wrapped(fmt::format("{}: {}", kSysctlNotFound.text, path), Error::From(kSysctlNotFound));
  }
  // Other status failures are left to the open, which reports them.
  return path;
}

Result<std::string> SysctlCollector::readSysctlFile(const std::string& path) const {
  auto fd = utils::OpenHostFile(path);
  // An open failure is wrapped around kFailedToReadSysctlFile, whereas a failure while reading
  // keeps its own error behind a text prefix.
  if (!fd.ok()) {
    return Error::Wrapped(fmt::format("{}: {}", kFailedToReadSysctlFile.text, fd.error().Message()),
                          Error::From(kFailedToReadSysctlFile));
  }
  auto content = utils::ReadHostFile(*fd, path, kMaxSysctlFileBytes);
  if (!content.ok()) return content.error().Wrap("failed to read file content");
  return content;
}

Result<SysctlValue> SysctlCollector::readSysctlValue(std::string_view name) const {
  auto path = sysctlToPath(name);
  if (!path.ok()) return path.error();
  auto content = readSysctlFile(*path);
  if (!content.ok()) return content.error();
  return classifySysctlContent(*content);
}

// Builds a complete new set of readings and leaves the held one untouched for threads still using
// it. Failures are recorded per entry in ReadError, so the refresh as a whole returns Ok even if
// some files could not be read.
SysctlCollector::ValuesReading::Refreshed SysctlCollector::refreshSysctlValues(const ValuesReading::SnapshotPtr& held) {
  logger_->Info("Refreshing sysctl values");
  const Entries entries = sysctls();
  auto next = std::make_shared<Readings>();
  next->entries.reserve(entries->size());
  for (std::size_t i = 0; i < entries->size(); ++i) {
    const Sysctl& s = (*entries)[i];
    // Each entry gets a new object even when its value is carried over, because a reading's
    // metrics are shaped only once and a published reading must not change.
    auto reading = std::make_shared<SysctlReading>();
    auto value = readSysctlValue(s.Name);
    if (value.ok()) {
      reading->LastValue = std::move(value).value();
      reading->LastRead = clock_.Now();
      reading->ValueType = valueTypeOf(reading->LastValue);
    } else {
      // The last good value stays in service.
      if (i < held->entries.size() && held->entries[i] != nullptr) {
        const SysctlReading& before = *held->entries[i];
        reading->LastValue = before.LastValue;
        // The old time is kept, so metricsFor still sees the value's real age and tries the file
        // again once it is stale.
        reading->LastRead = before.LastRead;
        reading->ValueType = before.ValueType;
      }
      reading->ReadError = value.error();
      logger_->Warn("Failed to read sysctl value", {{"sysctl", s.Name}, {"error", value.error()}});
    }
    // Appended on failure too; leaving an entry out would shift all later readings to the wrong
    // sysctl.
    next->entries.push_back(std::move(reading));
  }
  logger_->Info("Sysctl values refreshed", {{"count", entries->size()}});
  return {std::move(next), Status::Ok()};
}

Status SysctlCollector::RefreshNow() {
  return values_.RefreshNow([this](const auto& held) { return refreshSysctlValues(held); });
}

// Returns the held value without reading the file. A configured sysctl not read yet gives an empty
// value with no error, while an unconfigured name gives kSysctlNotFound. If a name is configured
// twice, the first entry answers.
SysctlLookup SysctlCollector::GetSysctlValue(std::string_view name) const {
  const Entries entries = sysctls();
  const auto held = values_.Current();
  for (std::size_t i = 0; i < entries->size(); ++i) {
    if ((*entries)[i].Name != name) continue;
    // The readings can be shorter than the entry list, or have gaps, until a refresh has covered
    // every entry.
    if (i >= held->entries.size() || held->entries[i] == nullptr) return SysctlLookup{};
    return SysctlLookup{held->entries[i]->LastValue, held->entries[i]->ReadError};
  }
  return SysctlLookup{std::monostate{}, Error::From(kSysctlNotFound)};
}

std::vector<std::string> SysctlCollector::GetSysctlNames() const {
  const Entries entries = sysctls();
  std::vector<std::string> names;
  names.reserve(entries->size());
  for (const Sysctl& s : *entries) names.push_back(s.Name);
  return names;
}

void SysctlCollector::Collect(prom::MetricSink& sink) {
  // The result is empty when no refresh was due, so the refresh phase is reported only by the
  // scrape that ran one. The update phase is reported on every scrape.
  if (auto refreshed = values_.RefreshIfStale([this](const auto& held) { return refreshSysctlValues(held); })) {
    collectorStatus_.Report(sink, *logger_, CollectorStatus::Phase::Refresh, *refreshed,
                            "Failed to refresh sysctl values");
  }
  collectorStatus_.Report(sink, *logger_, CollectorStatus::Phase::Update, Update(sink),
                          "Failed to update sysctl metrics");
}

// Sends what it can: a failing sysctl is logged and skipped, and the last such error is returned
// at the end. With three sysctls and the second failing, the metrics of the first and third are
// still sent, success is 2 and the result is an error.
Status SysctlCollector::Update(prom::MetricSink& sink) {
  auto entries = initializedSysctls();
  if (!entries.ok()) return entries.error();
  // One snapshot and one time serve the whole pass, so all entries are judged for staleness
  // against the same moment.
  const auto held = values_.Current();
  const utils::TimePoint now = clock_.Now();
  // Stays null until metricsFor rereads a value, so a pass served wholly from the snapshot
  // publishes nothing.
  std::shared_ptr<Readings> reread;
  std::optional<Error> lastError;
  std::size_t success = 0;
  for (std::size_t i = 0; i < (*entries)->size(); ++i) {
    const Sysctl& s = (**entries)[i];
    auto metrics = metricsFor(s, i, *held, now, reread);
    if (!metrics.ok()) {
      logger_->Warn("Failed to create metrics for sysctl", {{"sysctl", s.Name}, {"error", metrics.error()}});
      lastError = metrics.error();
      continue;
    }
    sink.SendList(*metrics, **metrics);
    ++success;
  }
  // Kept unless a refresh published newer readings meanwhile.
  if (reread) (void)values_.Amend(held, std::move(reread));
  logger_->Debug("Processed sysctl metrics", {{"sysctls", (*entries)->size()}, {"success", success}});
  if (lastError) return *lastError;
  return Status::Ok();
}

void SysctlCollector::Describe(prom::DescSink& sink) {
  sink.Send(collectorStatus_.Desc());
  sink.Send(infoDesc_);
  // Initializes if needed, since the descriptors of numeric sysctls depend on the configured names
  // and keys.
  auto entries = initializedSysctls();
  if (!entries.ok()) {
    logger_->Error("Failed to initialize sysctl collector for Describe", {{"error", entries.error()}});
    return;
  }
  for (const Sysctl& s : **entries) {
    if (!s.Numeric) {
      sink.Send(infoDesc_);
      continue;
    }
    // Follows the split made when metrics are created: without keys one descriptor covers all
    // values through its index label, with keys each key has a descriptor of its own.
    if (s.Keys.empty()) {
      if (auto d = getOrCreateMetricDesc(s, ""); d.ok()) sink.Send(*d);
      continue;
    }
    for (const std::string& key : s.Keys) {
      if (auto d = getOrCreateMetricDesc(s, key); d.ok()) sink.Send(*d);
    }
  }
}

// Chooses the reading to serve. A value that is present and fresh is used as held; otherwise the
// file is read again and a success goes into reread. If that read fails, an error already recorded
// for the entry is returned, and without one the held reading is still shaped. With no reading at
// all, the result is the unsupported-value error.
Result<std::shared_ptr<const SysctlCollector::Metrics>> SysctlCollector::metricsFor(const Sysctl& s, std::size_t i,
                                                                                    const Readings& held,
                                                                                    utils::TimePoint now,
                                                                                    std::shared_ptr<Readings>& reread) {
  std::shared_ptr<const SysctlReading> reading = i < held.entries.size() ? held.entries[i] : nullptr;
  const bool hasValue = reading != nullptr && !std::holds_alternative<std::monostate>(reading->LastValue);
  if (!hasValue || IsStale(reading->LastRead, now, kRefreshInterval)) {
    auto value = readSysctlValue(s.Name);
    if (value.ok()) {
      auto next = std::make_shared<SysctlReading>();
      next->LastValue = std::move(value).value();
      next->LastRead = now;
      if (reading != nullptr) {
        next->ReadError = reading->ReadError;
        next->ValueType = reading->ValueType;
      }
      // The snapshot is shared, so the first reread of a pass copies it. Later rereads in the same
      // pass add to that copy, and Update publishes them together.
      if (reread == nullptr) reread = std::make_shared<Readings>(held);
      // Growing the list fills the gap with null pointers, which count as not read yet. If nothing
      // is held and only entry 2 is reread, entries 0 and 1 are null.
      if (reread->entries.size() <= i) reread->entries.resize(i + 1);
      reread->entries[i] = next;
      reading = std::move(next);
    } else if (reading != nullptr && reading->ReadError) {
      return *reading->ReadError;
    }
  }
  if (reading == nullptr) return unsupportedValueError();
  return shaped(s, *reading);
}

Result<std::shared_ptr<const SysctlCollector::Metrics>> SysctlCollector::shaped(const Sysctl& s,
                                                                                const SysctlReading& reading) {
  // Concurrent scrapes may share one reading, and call_once lets a single one build the metrics
  // while the others wait for the result. Errors are kept as well, so a value that does not fit
  // its keys is not tried again until a new reading replaces it.
  std::call_once(reading.shaped, [&] {
    auto metrics = createMetrics(s, reading.LastValue);
    if (metrics.ok()) {
      reading.metrics = std::make_shared<const Metrics>(std::move(metrics).value());
    } else {
      reading.metrics = metrics.error();
    }
  });
  return *reading.metrics;
}

Result<SysctlCollector::Metrics> SysctlCollector::createMetrics(const Sysctl& s, const SysctlValue& value) {
  if (const auto* ints = std::get_if<SysctlIntArray>(&value)) return createMetricsForIntArray(s, *ints);
  if (const auto* words = std::get_if<SysctlStringArray>(&value)) return createMetricsForStringArray(s, *words);
  if (const auto* text = std::get_if<std::string>(&value)) return createMetricsForString(s, *text);
  // Reached when the variant is still empty, meaning that no read has succeeded for the entry.
  return unsupportedValueError();
}

// Without keys, a single value gets index "0" and several get one index each. With keys, there
// must be more than one value and exactly one per key: three values with three keys give three
// gauges, four values with three keys give the mismatch error.
Result<SysctlCollector::Metrics> SysctlCollector::createMetricsForIntArray(const Sysctl& s,
                                                                           const SysctlIntArray& values) {
  if (values.empty()) return noValuesError(s);
  if (s.Keys.empty()) {
    if (values.size() == 1) {
      auto m = createConstMetric(s, values[0], 0);
      if (!m.ok()) return m.error();
      return Metrics{std::move(m).value()};
    }
    return createIndexedMetrics(s, values);
  }
  if (values.size() == 1) return onlyOneValueError(s);
  if (values.size() != s.Keys.size()) return countMismatchError(s, values.size());
  return createMappedMetrics(s, values);
}

// Words are published as info metrics and only without keys. With keys every path ends in an
// error, and the last one is reached when the counts agree.
Result<SysctlCollector::Metrics> SysctlCollector::createMetricsForStringArray(const Sysctl& s,
                                                                              const SysctlStringArray& values) {
  if (values.empty()) return noValuesError(s);
  if (s.Keys.empty()) {
    if (values.size() == 1) {
      auto m = createInfoMetric(s, values[0], 0);
      if (!m.ok()) return m.error();
      return Metrics{std::move(m).value()};
    }
    return createIndexedInfoMetrics(s, values);
  }
  if (values.size() == 1) return onlyOneValueError(s);
  if (values.size() != s.Keys.size()) return countMismatchError(s, values.size());
  return Error::New("mapped sysctl string values not supported");
}

// This kind comes from content without usable words, so for a blank file the value label is empty.
Result<SysctlCollector::Metrics> SysctlCollector::createMetricsForString(const Sysctl& s, const std::string& value) {
  if (!s.Keys.empty()) {
    return Error::New(fmt::format("sysctl {} is single value, but keys were specified", s.Name));
  }
  auto m = createInfoMetric(s, value, 0);
  if (!m.ok()) return m.error();
  return Metrics{std::move(m).value()};
}

Result<prom::MetricPtr> SysctlCollector::createConstMetric(const Sysctl& s, std::int64_t value, std::size_t index) {
  auto desc = getOrCreateMetricDesc(s, "");
  if (!desc.ok()) return desc.error();
  // The gauge is a double, so integers beyond 2^53 may be rounded: 9007199254740993 is published
  // as 9007199254740992.
  return prom::NewConstMetric(*desc, prom::ValueType::Gauge, static_cast<double>(value), {indexText(index)});
}

// All or nothing: one failure discards the metrics built so far, so a sysctl is never published
// with some of its values absent.
Result<SysctlCollector::Metrics> SysctlCollector::createIndexedMetrics(const Sysctl& s, const SysctlIntArray& values) {
  Metrics out;
  out.reserve(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    auto m = createConstMetric(s, values[i], i);
    if (!m.ok()) return m.error();
    out.push_back(std::move(m).value());
  }
  return out;
}

// Pairs value i with key i without a bounds check; createMetricsForIntArray has already made sure
// that the counts are equal. With the keys min, default and max, the first value of
// net.ipv4.tcp_rmem goes to node_sysctl_net_ipv4_tcp_rmem_min.
Result<SysctlCollector::Metrics> SysctlCollector::createMappedMetrics(const Sysctl& s, const SysctlIntArray& values) {
  Metrics out;
  out.reserve(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    auto desc = getOrCreateMetricDesc(s, s.Keys[i]);
    if (!desc.ok()) return desc.error();
    auto m = prom::NewConstMetric(*desc, prom::ValueType::Gauge, static_cast<double>(values[i]));
    if (!m.ok()) return m.error();
    out.push_back(std::move(m).value());
  }
  return out;
}

Result<prom::MetricPtr> SysctlCollector::createInfoMetric(const Sysctl& s, const std::string& value,
                                                          std::size_t index) {
  // The gauge is constantly 1 and the data is in the labels, whose order must match the name,
  // value and index labels of infoDesc_.
  return prom::NewConstMetric(infoDesc_, prom::ValueType::Gauge, 1, {s.Name, value, indexText(index)});
}

Result<SysctlCollector::Metrics> SysctlCollector::createIndexedInfoMetrics(const Sysctl& s,
                                                                           const SysctlStringArray& values) {
  Metrics out;
  out.reserve(values.size());
  // Each word becomes a separate series told apart by its index, so repeated words do not collide.
  for (std::size_t i = 0; i < values.size(); ++i) {
    auto m = createInfoMetric(s, values[i], i);
    if (!m.ok()) return m.error();
    out.push_back(std::move(m).value());
  }
  return out;
}

// Descriptors are cached under the raw name, with the key appended if there is one. A hit needs
// just the reader lock. On a miss the descriptor is built with no lock held, so two threads may
// both build it, and the later store replaces the earlier one.
Result<prom::DescPtr> SysctlCollector::getOrCreateMetricDesc(const Sysctl& s, const std::string& key) {
  const std::string cacheKey = key.empty() ? s.Name : s.Name + "_" + key;
  {
    utils::ReaderLock lock(descsMutex_);
    if (auto it = metricDescs_.find(cacheKey); it != metricDescs_.end()) return it->second;
  }
  // The label sets differ: the keyless form has an index label, which createConstMetric fills,
  // while the keyed form has the key in its name and no labels.
  Result<prom::DescPtr> desc =
      key.empty()
          ? prom::Desc::New("node_sysctl_" + sanitizeSysctlMetricName(s.Name), s.Description, {"index"})
          : prom::Desc::New("node_sysctl_" + sanitizeSysctlMetricName(s.Name) + "_" + sanitizeSysctlMetricName(key),
                            fmt::format("{}, field {}", s.Description, key), {});
  // Failures are not cached, so the next call builds the descriptor again.
  if (!desc.ok()) return desc.error();
  utils::WriterLock lock(descsMutex_);
  metricDescs_[cacheKey] = *desc;
  return desc;
}

// Reports no error of its own: when the flags cannot be had yet, the collector is still returned
// and configures itself on a later call.
Result<std::shared_ptr<Collector>> NewSysctlCollector() {
  return std::shared_ptr<Collector>(std::make_shared<SysctlCollector>());
}

void registerSysctlCollector() {
  RegisterOrAbort("failed to create sysctl collector", NewSysctlCollector);
}

}  // namespace mirebeck::metrics
