#include "metrics/sysctl.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "flags/values.h"
#include "metrics/must.h"
#include "metrics/register.h"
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

}  // namespace

std::string sanitizeSysctlMetricName(std::string_view name) {
  std::string replaced(name);
  for (char& c : replaced) {
    if (c == ' ' || c == '.' || c == ':' || c == '-' || c == '/') c = '_';
  }
  return utils::LowerUnicode(replaced);
}

SysctlValue classifySysctlContent(std::string_view content) {
  std::vector<std::string_view> words = utils::SplitFields(content);
  for (std::size_t i = 0; i < words.size(); ++i) {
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
    if (!v.ok()) return SysctlStringArray(words.begin(), words.end());
    ints.push_back(*v);
  }
  return ints;
}

SysctlCollector::SysctlCollector(SysctlPaths paths, const utils::Clock& clock, logger::CollectorLog::Writer logWriter)
    : paths_(std::move(paths)), clock_(clock) {
  initializeLogger(std::move(logWriter));
  initializeDescriptors();
  std::lock_guard lock(stateMutex_);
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

Status SysctlCollector::initializeSysctls() {
  if (initialized_) return Status::Ok();
  logger_->Info("Initializing sysctl collector configuration");
  auto values = flags::Get();
  if (!values.ok()) return values.error();
  for (const std::string& entry : (*values)->sysctlInclude) {
    auto s = parseSysctlConfig(entry, true);
    if (!s.ok()) {
      logger_->Warn("Failed to parse sysctl include", {{"include", entry}, {"error", s.error()}});
      continue;
    }
    sysctls_.push_back(std::move(s).value());
  }
  for (const std::string& entry : (*values)->sysctlIncludeInfo) {
    auto s = parseSysctlConfig(entry, false);
    if (!s.ok()) {
      logger_->Warn("Failed to parse sysctl include info", {{"include", entry}, {"error", s.error()}});
      continue;
    }
    sysctls_.push_back(std::move(s).value());
  }
  initialized_ = true;
  logger_->Info("Sysctl collector initialized", {{"count", sysctls_.size()}});
  return Status::Ok();
}

Result<Sysctl> SysctlCollector::parseSysctlConfig(std::string_view text, bool numeric) const {
  Sysctl s;
  std::string_view name = text;
  if (const std::size_t colon = text.find(':'); colon != std::string_view::npos) {
    name = text.substr(0, colon);
    std::string_view rest = text.substr(colon + 1);
    for (;;) {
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
    return Error::From(kSysctlPathTraversal);
  }
  std::string relative(name);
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

Status SysctlCollector::refreshSysctlValues() {
  logger_->Info("Refreshing sysctl values");
  for (Sysctl& s : sysctls_) {
    auto value = readSysctlValue(s.Name);
    if (!value.ok()) {
      s.ReadError = value.error();
      logger_->Warn("Failed to read sysctl value", {{"sysctl", s.Name}, {"error", value.error()}});
      continue;
    }
    s.LastValue = std::move(value).value();
    s.LastRead = clock_.Now();
    s.ReadError.reset();
    if (std::holds_alternative<SysctlIntArray>(s.LastValue)) {
      s.ValueType = "int_array";
    } else if (std::holds_alternative<SysctlStringArray>(s.LastValue)) {
      s.ValueType = "string_array";
    } else {
      s.ValueType = "string";
    }
  }
  built_.clear();
  lastRefreshed_ = clock_.Now();
  logger_->Info("Sysctl values refreshed", {{"count", sysctls_.size()}});
  return Status::Ok();
}

Status SysctlCollector::RefreshNow() {
  std::lock_guard lock(stateMutex_);
  return refreshSysctlValues();
}

SysctlLookup SysctlCollector::GetSysctlValue(std::string_view name) const {
  std::lock_guard lock(stateMutex_);
  for (const Sysctl& s : sysctls_) {
    if (s.Name == name) return SysctlLookup{s.LastValue, s.ReadError};
  }
  return SysctlLookup{std::monostate{}, Error::From(kSysctlNotFound)};
}

std::vector<std::string> SysctlCollector::GetSysctlNames() const {
  std::lock_guard lock(stateMutex_);
  std::vector<std::string> names;
  names.reserve(sysctls_.size());
  for (const Sysctl& s : sysctls_) names.push_back(s.Name);
  return names;
}

void SysctlCollector::Collect(prom::MetricSink& sink) {
  std::lock_guard lock(stateMutex_);
  if (clock_.Now() - lastRefreshed_ > refreshInterval_) {
    collectorStatus_.Report(sink, *logger_, CollectorStatus::Phase::Refresh, refreshSysctlValues(),
                            "Failed to refresh sysctl values");
  }
  collectorStatus_.Report(sink, *logger_, CollectorStatus::Phase::Update, updateLocked(sink),
                          "Failed to update sysctl metrics");
}

Status SysctlCollector::Update(prom::MetricSink& sink) {
  std::lock_guard lock(stateMutex_);
  return updateLocked(sink);
}

Status SysctlCollector::updateLocked(prom::MetricSink& sink) {
  if (Status s = initializeSysctls(); !s.ok()) return s;
  std::optional<Error> lastError;
  std::size_t success = 0;
  for (std::size_t i = 0; i < sysctls_.size(); ++i) {
    auto metrics = metricsFor(i);
    if (!metrics.ok()) {
      logger_->Warn("Failed to create metrics for sysctl",
                    {{"sysctl", sysctls_[i].Name}, {"error", metrics.error()}});
      lastError = metrics.error();
      continue;
    }
    sink.SendList(*metrics, **metrics);
    ++success;
  }
  logger_->Debug("Processed sysctl metrics", {{"sysctls", sysctls_.size()}, {"success", success}});
  if (lastError) return *lastError;
  return Status::Ok();
}

void SysctlCollector::Describe(prom::DescSink& sink) {
  std::lock_guard lock(stateMutex_);
  sink.Send(collectorStatus_.Desc());
  sink.Send(infoDesc_);
  if (Status s = initializeSysctls(); !s.ok()) {
    logger_->Error("Failed to initialize sysctl collector for Describe", {{"error", s.error()}});
    return;
  }
  for (const Sysctl& s : sysctls_) {
    if (!s.Numeric) {
      sink.Send(infoDesc_);
      continue;
    }
    if (s.Keys.empty()) {
      if (auto d = getOrCreateMetricDesc(s, ""); d.ok()) sink.Send(*d);
      continue;
    }
    for (const std::string& key : s.Keys) {
      if (auto d = getOrCreateMetricDesc(s, key); d.ok()) sink.Send(*d);
    }
  }
}

Result<std::shared_ptr<const SysctlCollector::Metrics>> SysctlCollector::metricsFor(std::size_t i) {
  Sysctl& s = sysctls_[i];
  built_.resize(sysctls_.size());
  // createMetrics reads the entry again when its value is missing or old;
  // until then the outcome depends on nothing that changes.
  if (!readDue(s, clock_.Now()) && built_[i]) return *built_[i];
  auto metrics = createMetrics(s);
  Result<std::shared_ptr<const Metrics>> outcome =
      metrics.ok() ? Result<std::shared_ptr<const Metrics>>(std::make_shared<const Metrics>(std::move(metrics).value()))
                   : Result<std::shared_ptr<const Metrics>>(metrics.error());
  built_[i] = outcome;
  return outcome;
}

bool SysctlCollector::readDue(const Sysctl& s, utils::TimePoint now) const {
  return std::holds_alternative<std::monostate>(s.LastValue) || now - s.LastRead > refreshInterval_;
}

Result<SysctlCollector::Metrics> SysctlCollector::createMetrics(Sysctl& s) {
  const utils::TimePoint now = clock_.Now();
  if (readDue(s, now)) {
    auto value = readSysctlValue(s.Name);
    if (value.ok()) {
      s.LastValue = std::move(value).value();
      s.LastRead = now;
    } else if (s.ReadError) {
      return *s.ReadError;
    }
  }
  if (const auto* ints = std::get_if<SysctlIntArray>(&s.LastValue)) return createMetricsForIntArray(s, *ints);
  if (const auto* words = std::get_if<SysctlStringArray>(&s.LastValue)) {
    return createMetricsForStringArray(s, *words);
  }
  if (const auto* text = std::get_if<std::string>(&s.LastValue)) return createMetricsForString(s, *text);
  return Error::Wrapped(fmt::format("{}: <nil>", kUnsupportedSysctlValueType.text),
                        Error::From(kUnsupportedSysctlValueType));
}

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
  return prom::NewConstMetric(*desc, prom::ValueType::Gauge, static_cast<double>(value), {indexText(index)});
}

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
  return prom::NewConstMetric(infoDesc_, prom::ValueType::Gauge, 1, {s.Name, value, indexText(index)});
}

Result<SysctlCollector::Metrics> SysctlCollector::createIndexedInfoMetrics(const Sysctl& s,
                                                                           const SysctlStringArray& values) {
  Metrics out;
  out.reserve(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    auto m = createInfoMetric(s, values[i], i);
    if (!m.ok()) return m.error();
    out.push_back(std::move(m).value());
  }
  return out;
}

Result<prom::DescPtr> SysctlCollector::getOrCreateMetricDesc(const Sysctl& s, const std::string& key) {
  const std::string cacheKey = key.empty() ? s.Name : s.Name + "_" + key;
  {
    std::shared_lock lock(descsMutex_);
    if (auto it = metricDescs_.find(cacheKey); it != metricDescs_.end()) return it->second;
  }
  Result<prom::DescPtr> desc =
      key.empty()
          ? prom::Desc::New("node_sysctl_" + sanitizeSysctlMetricName(s.Name), s.Description, {"index"})
          : prom::Desc::New("node_sysctl_" + sanitizeSysctlMetricName(s.Name) + "_" + sanitizeSysctlMetricName(key),
                            fmt::format("{}, field {}", s.Description, key), {});
  if (!desc.ok()) return desc.error();
  std::unique_lock lock(descsMutex_);
  metricDescs_[cacheKey] = *desc;
  return desc;
}

Result<std::shared_ptr<Collector>> NewSysctlCollector() {
  return std::shared_ptr<Collector>(std::make_shared<SysctlCollector>());
}

void registerSysctlCollector() {
  RegisterOrAbort("failed to create sysctl collector", NewSysctlCollector);
}

}  // namespace mirebeck::metrics
