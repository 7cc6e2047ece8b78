/*
 * Reports the host's operating system as metrics, built once per successful load rather than once
 * per scrape. New creates the descriptors and then forces a first load; after that, Collect
 * reloads the data when it has gone stale and Update sends whatever is held. A load walks the
 * candidate files, picks a parser by path and turns the first record that parses into an OSData
 * with its derived values and metrics. That object is const once handed to the cached reading, and
 * Update and the getters read from it.
 */
#include "metrics/os_release.h"

#include <errno.h>

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "metrics/register.h"
#include "prom/desc.h"
#include "utils/file.h"
#include "utils/host_file.h"
#include "utils/number.h"
#include "utils/quote.h"
#include "utils/utf8.h"

namespace mirebeck::metrics {

namespace {

// os-release and property-list files are a few hundred bytes; anything
// larger than this is refused rather than held in memory.
constexpr std::size_t kMaxOSFileBytes = 1 << 20;

// These live as long as the program, so the plain pointers selectParser returns need no owner.
const EnvFileParser kEnvParser;
const PlistFileParser kPlistParser;

// The order must match the values buildMetrics passes for infoDesc_, position by position. Both
// lists hold 15 strings, so swapping two names here alone would put values under the wrong labels.
const std::vector<std::string> kInfoLabels{"build_id", "home_url",         "bug_report_url", "platform_id",
                                           "id",       "id_like",          "image_id",       "image_version",
                                           "name",     "pretty_name",      "variant",        "variant_id",
                                           "version",  "version_codename", "version_id"};

// ASCII digits only, whatever the locale; std::isdigit would also need a cast for negative char
// values.
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// The match of ^[0-9]+\.?[0-9]* at the start of s, or "" when there is none.
// A plain scan: a backtracking regular-expression engine would recurse once
// per character of a long digit run.
std::string_view versionPrefix(std::string_view s) {
  // For "22.04.3" the first scan stops at 2, the dot is stepped over and the second scan stops at
  // 5, giving "22.04". A trailing dot is kept, so "12." stays "12.".
  std::size_t i = 0;
  while (i < s.size() && isDigit(s[i])) ++i;
  if (i == 0) return {};
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && isDigit(s[i])) ++i;
  }
  return s.substr(0, i);
}

// month must be 1 to 12, because it indexes the table. February has 29 days in 2024 but 28 in
// 2023.
int daysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && std::chrono::year{year}.is_leap()) return 29;
  return kDays[month - 1];
}

}  // namespace

Result<double> extractVersionValue(std::string_view versionId) {
  const std::string_view match = versionPrefix(versionId);
  // No leading digit is not an error: "rolling" gives 0, and buildMetrics then leaves the version
  // metric out.
  if (match.empty()) return 0.0;
  double v = 0;
  // from_chars ignores the locale, so the dot is the decimal point on every host. The result is
  // one number, not a pair: "22.10" and "22.1" both give 22.1.
  const auto [end, ec] = std::from_chars(match.data(), match.data() + match.size(), v);
  // The prefix has no length limit, so a run of 400 nines gets here; it is refused instead of
  // being reported as infinity.
  if (ec == std::errc::result_out_of_range || (ec == std::errc() && !std::isfinite(v))) {
    return utils::NumberRangeError(match);
  }
  if (ec != std::errc()) return utils::NumberSyntaxError(match);
  (void)end;
  return v;
}

Result<CalendarTime> parseSupportEndDate(std::string_view text) {
  auto bad = [&](std::string_view why) {
    return Error::New(fmt::format("parsing time {}: {}", utils::Quote(text), why));
  };
  // The length is tested first, so that every fixed position read below exists.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return bad("want the form YYYY-MM-DD");
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (!isDigit(text[i])) return bad("want the form YYYY-MM-DD");
  }
  // Works on checked digits and on four of them at most, so v cannot overflow. In "2025-04-30",
  // num(5, 2) reads "04" and gives 4.
  auto num = [&](std::size_t from, std::size_t len) {
    int v = 0;
    for (std::size_t i = from; i < from + len; ++i) v = v * 10 + (text[i] - '0');
    return v;
  };
  const int year = num(0, 4);
  const int month = num(5, 2);
  const int day = num(8, 2);
  // Must come before the day check, which uses month as a table index.
  if (month < 1 || month > 12) return bad("month out of range");
  if (day < 1 || day > daysInMonth(year, month)) return bad("day out of range");
  const std::chrono::year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                                        std::chrono::day{static_cast<unsigned>(day)}};
  return CalendarTime{std::chrono::sys_days{ymd}};
}

// opts.clock must not be null. A constructor cannot return an error, so a descriptor failure is
// left in initError_ for New to return.
OSReleaseCollector::OSReleaseCollector(OSReleaseOptions opts)
    : logger_(logger::CollectorLog::Level::Info, std::move(opts.logWriter)),
      osReleaseFiles_(std::move(opts.paths.osReleaseFiles)),
      osData_(std::chrono::minutes(30), *opts.clock, OSReading::Counts::SuccessOnly) {
  initializeDescriptors();
}

Result<std::shared_ptr<OSReleaseCollector>> OSReleaseCollector::New(OSReleaseOptions opts) {
  auto c = std::make_shared<OSReleaseCollector>(std::move(opts));
  // Checked before the first load, because buildMetrics needs all the descriptors.
  if (c->initError_) return *c->initError_;
  Status st = c->osData_.RefreshNow([&c](const auto&) { return c->loadOSData(); });
  if (!st.ok()) c->logger_.Warn("Initial OS data load failed", {{"error", st.error()}});
  return c;
}

void OSReleaseCollector::initializeDescriptors() {
  auto info = prom::Desc::New(prom::BuildFQName("node", "os_release", "info"),
                              "Operating system information metric labeled by build_id, id, id_like, image_id, "
                              "image_version, name, pretty_name, variant, variant_id, version, version_codename, "
                              "version_id.",
                              kInfoLabels);
  auto version =
      prom::Desc::New(prom::BuildFQName("node", "os_release", "version"),
                      "Metric containing the major.minor part of the OS version.", {"id", "id_like", "name"});
  auto supportEnd = prom::Desc::New(prom::BuildFQName("node", "os_release", "support_end_timestamp_seconds"),
                                    "Metric containing the end-of-life date timestamp of the OS.", {});
  // The first failure returns before any member is assigned, so the three descriptors are set
  // together or not at all.
  for (const auto* d : {&info, &version, &supportEnd}) {
    if (!d->ok()) {
      initError_ = d->error();
      return;
    }
  }
  infoDesc_ = *info;
  versionDesc_ = *version;
  supportEndDesc_ = *supportEnd;
}

// All three are announced, though a scrape sends only the info metric when the version and the end
// date are unknown.
void OSReleaseCollector::Describe(prom::DescSink& sink) {
  sink.Send(infoDesc_);
  sink.Send(versionDesc_);
  sink.Send(supportEndDesc_);
}

void OSReleaseCollector::Collect(prom::MetricSink& sink) {
  // A failed refresh does not end the scrape: Update below still sends the record of the last
  // successful load, if there is one.
  if (auto st = osData_.RefreshIfStale([this](const auto&) { return refreshOSData(); }); st && !st->ok()) {
    logger_.Error("Failed to refresh OS data", {{"error", st->error()}});
  }
  if (Status st = Update(sink); !st.ok()) logger_.Error("Failed to update metrics", {{"error", st.error()}});
}

Status OSReleaseCollector::Update(prom::MetricSink& sink) {
  // Taken once, so a scrape stays on one record even if another thread refreshes meanwhile. Update
  // itself never loads anything.
  const auto data = osData_.Current();
  if (!data) {
    logger_.Debug("No OS data available for metrics");
    return Error::From(kNoOSDataFound);
  }
  // Metrics that could be built are sent before the error for one that could not, so a single bad
  // metric does not hide the others.
  for (const auto& m : data->metrics) sink.Send(m);
  if (data->metricsError) return *data->metricsError;
  return Status::Ok();
}

OSReleaseCollector::OSReading::Refreshed OSReleaseCollector::refreshOSData() {
  logger_.Debug("Refreshing OS data");
  return loadOSData();
}

OSReleaseCollector::OSReading::Refreshed OSReleaseCollector::loadOSData() {
  logger_.Info("Loading OS data from available files");
  std::optional<Error> last;
  for (const std::string& path : osReleaseFiles_) {
    auto data = loadFromFile(path);
    if (data.ok()) {
      logger_.Info("OS data loaded successfully", {{"file", path}});
      // The first file that loads ends the search; records from several files are never merged.
      return {std::move(*data), Status::Ok()};
    }
    // A missing file is expected, as the default candidates cover different systems, so it is
    // logged only at debug level.
    if (data.error().Is(kOSFileNotFound)) {
      logger_.Debug("OS file not found", {{"file", path}});
    } else {
      logger_.Warn("Failed to load OS data from file", {{"file", path}, {"error", data.error()}});
    }
    // Only the last error is returned. If the first file fails to parse and the rest are missing,
    // the caller sees "file not found" and the parse failure appears only in the log.
    last = data.error();
  }
  // Reached with no error only when the candidate list is empty.
  if (!last) last = Error::New("no candidate files");
  return {nullptr, last->Wrap("all attempts to load OS data failed")};
}

Result<std::shared_ptr<const OSReleaseCollector::OSData>> OSReleaseCollector::loadFromFile(
    const std::string& path) const {
  // The status query follows links, so a dangling link counts as missing.
  // Any other status failure is left to the open below.
  if (auto st = utils::Stat(path); !st.ok() && st.error().Errno() == ENOENT) return Error::From(kOSFileNotFound);

  auto file = utils::FileStream::Open(path, kMaxOSFileBytes);
  if (!file.ok()) return file.error().Wrap("failed to open file");

  auto parser = selectParser(path);
  if (!parser.ok()) return parser.error();

  auto record = (*parser)->Parse(**file);
  if (!record.ok()) return record.error().Wrap("parsing failed");
  // The record owns its strings, so the file can be let go before the derived values are worked
  // out.
  file->reset();

  return processOSData(std::move(*record));
}

Result<const OSDataParser*> OSReleaseCollector::selectParser(const std::string& path) const {
  // This name may stand anywhere in the path, while "os-release" must end it:
  // "/etc/os-release.bak" is refused as unsupported.
  if (path.find("SystemVersion.plist") != std::string::npos) return &kPlistParser;
  if (path.ends_with("os-release")) return &kEnvParser;
  return Error::From(kOSUnsupportedFileFormat);
}

// A VERSION_ID that cannot be converted costs only the version metric; the rest of the record is
// still used.
double OSReleaseCollector::extractVersion(const OSRelease& record) const {
  if (record.VersionID.empty()) return 0;
  auto v = extractVersionValue(record.VersionID);
  if (!v.ok()) {
    logger_.Warn("Failed to parse OS version", {{"version_id", record.VersionID}, {"error", v.error()}});
    return 0;
  }
  return *v;
}

// An absent and a malformed date both give kZeroCalendarTime, which buildMetrics takes as no end
// date; only the malformed one is logged.
CalendarTime OSReleaseCollector::parseSupportEndTime(const OSRelease& record) const {
  if (record.SupportEnd.empty()) return kZeroCalendarTime;
  auto t = parseSupportEndDate(record.SupportEnd);
  if (!t.ok()) {
    logger_.Warn("Failed to parse support end date", {{"date", record.SupportEnd}, {"error", t.error()}});
    return kZeroCalendarTime;
  }
  return *t;
}

std::vector<prom::MetricPtr> OSReleaseCollector::buildMetrics(const OSRelease& r, double version,
                                                              CalendarTime supportEnd,
                                                              std::optional<Error>& failure) const {
  // Label values must be valid UTF-8; bytes that are not are shown as U+FFFD
  // rather than losing the whole record.
  auto v = [](const std::string& s) { return utils::ValidUtf8(s); };
  std::vector<prom::MetricPtr> out;
  // Keeps the first error only and carries on, so later metrics are still built.
  auto add = [&](Result<prom::MetricPtr> m) {
    if (m.ok()) {
      out.push_back(std::move(*m));
    } else if (!failure) {
      failure = m.error();
    }
  };
  add(prom::NewConstMetric(infoDesc_, prom::ValueType::Gauge, 1,
                           {v(r.BuildID), v(r.HomeURL), v(r.BugReportURL), v(r.PlatformID), v(r.ID), v(r.IDLike),
                            v(r.ImageID), v(r.ImageVersion), v(r.Name), v(r.PrettyName), v(r.Variant), v(r.VariantID),
                            v(r.Version), v(r.VersionCodename), v(r.VersionID)}));
  if (version > 0) {
    add(prom::NewConstMetric(versionDesc_, prom::ValueType::Gauge, version, {v(r.ID), v(r.IDLike), v(r.Name)}));
  }
  if (supportEnd != kZeroCalendarTime) {
    // Whole seconds since 1970: a support end of 2025-04-30 is day 20208, sent as 1745971200.
    // Earlier dates come out negative and are still sent.
    add(prom::NewConstMetric(supportEndDesc_, prom::ValueType::Gauge,
                             static_cast<double>(supportEnd.time_since_epoch().count()), {}));
  }
  return out;
}

std::shared_ptr<const OSReleaseCollector::OSData> OSReleaseCollector::processOSData(OSRelease record) const {
  auto data = std::make_shared<OSData>();
  data->record = std::move(record);
  // The steps build on each other: the record is stored first, both derived values are read from
  // it, and the metrics need all three.
  data->versionValue = extractVersion(data->record);
  data->supportEndTime = parseSupportEndTime(data->record);
  data->metrics = buildMetrics(data->record, data->versionValue, data->supportEndTime, data->metricsError);
  const OSRelease& r = data->record;
  logger_.Info("Processed OS data", {{"name", r.Name}, {"version", r.Version}, {"id", r.ID}});
  return data;
}

// Like the getters after it, this does not refresh stale data, and it returns its empty or zero
// value until a load has succeeded.
std::string OSReleaseCollector::GetOSName() const {
  const auto data = osData_.Current();
  return data ? data->record.Name : std::string();
}

std::string OSReleaseCollector::GetOSVersion() const {
  const auto data = osData_.Current();
  return data ? data->record.Version : std::string();
}

// 0 can mean no data yet, no VERSION_ID, or one without a usable number.
double OSReleaseCollector::GetOSVersionValue() const {
  const auto data = osData_.Current();
  return data ? data->versionValue : 0;
}

CalendarTime OSReleaseCollector::GetSupportEndTime() const {
  const auto data = osData_.Current();
  return data ? data->supportEndTime : kZeroCalendarTime;
}

Result<std::shared_ptr<Collector>> NewOSCollector() {
  auto c = OSReleaseCollector::New();
  if (!c.ok()) return c.error();
  // The explicit conversion gives the base-class pointer that the factory signature asks for.
  return std::shared_ptr<Collector>(std::move(*c));
}

void registerOSCollector() {
  // Aborts only when a descriptor cannot be built. A host without a readable version file still
  // gets its collector, since New logs that failure and succeeds.
  RegisterOrAbort("failed to create OS collector", NewOSCollector);
}

}  // namespace mirebeck::metrics
