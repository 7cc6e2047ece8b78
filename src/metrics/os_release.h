// OSReleaseCollector: the identity, numeric version and support end date of
// the host's operating system, read from the first os-release candidate file
// that loads and held for 30 minutes.
//
// Every call may run concurrently; files are read with no lock held.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logger/collector_log.h"
#include "metrics/cached_reading.h"
#include "metrics/collector.h"
#include "metrics/os_data_parser.h"
#include "metrics/os_release_data.h"
#include "prom/desc.h"
#include "prom/metric.h"
#include "utils/clock.h"
#include "utils/result.h"

namespace mirebeck::metrics {

inline const Sentinel kOSFileNotFound{"file not found"};
inline const Sentinel kOSUnsupportedFileFormat{"unsupported file format"};
inline const Sentinel kNoOSDataFound{"no OS data found"};

// Seconds on the calendar, wide enough for the years 0000 to 9999.
using CalendarTime = std::chrono::sys_seconds;
// The first instant of year 1, UTC: the support end time that stands for none.
inline constexpr CalendarTime kZeroCalendarTime{std::chrono::sys_days{std::chrono::year{1} / 1 / 1}};

// Where the collector looks: the candidate files, tried in order.
struct OSReleasePaths {
  std::vector<std::string> osReleaseFiles{"/etc/os-release", "/usr/lib/os-release",
                                          "/System/Library/CoreServices/SystemVersion.plist"};
};

struct OSReleaseOptions {
  OSReleasePaths paths;
  const utils::Clock* clock = &utils::SystemClock();
  // Receives the collector log's lines; standard output when empty.
  logger::CollectorLog::Writer logWriter;
};

// The numeric major.minor version of a VERSION_ID: the longest prefix of
// digits, an optional dot and more digits, as a float; 0 for an empty text
// or one that does not start with a digit. Fails only when the prefix is out
// of the float range.
Result<double> extractVersionValue(std::string_view versionId);

// A date written YYYY-MM-DD and nothing else, as midnight UTC at its start.
Result<CalendarTime> parseSupportEndDate(std::string_view text);

class OSReleaseCollector final : public Collector {
 public:
  // Builds the collector and makes the first load; a failed load is logged
  // ("Initial OS data load failed") and the collector returned all the same.
  // Fails only when a descriptor cannot be built.
  static Result<std::shared_ptr<OSReleaseCollector>> New(OSReleaseOptions opts = {});

  void Collect(prom::MetricSink& sink) override;
  void Describe(prom::DescSink& sink) override;
  Status Update(prom::MetricSink& sink) override;

  std::string GetOSName() const;
  std::string GetOSVersion() const;
  double GetOSVersionValue() const;
  CalendarTime GetSupportEndTime() const;

  // Use New(); public only for std::make_shared.
  explicit OSReleaseCollector(OSReleaseOptions opts);

 private:
  // The record of the last successful load, what is derived from it, and
  // its metrics, built when it was taken (and why one could not be built).
  struct OSData {
    OSRelease record;
    double versionValue = 0;
    CalendarTime supportEndTime = kZeroCalendarTime;
    std::vector<prom::MetricPtr> metrics;
    std::optional<Error> metricsError;
  };
  using OSReading = CachedReading<OSData>;

  void initializeDescriptors();
  OSReading::Refreshed refreshOSData();
  OSReading::Refreshed loadOSData();
  Result<std::shared_ptr<const OSData>> loadFromFile(const std::string& path) const;
  Result<const OSDataParser*> selectParser(const std::string& path) const;
  std::shared_ptr<const OSData> processOSData(OSRelease record) const;
  double extractVersion(const OSRelease& record) const;
  CalendarTime parseSupportEndTime(const OSRelease& record) const;
  std::vector<prom::MetricPtr> buildMetrics(const OSRelease& record, double version, CalendarTime supportEnd,
                                            std::optional<Error>& failure) const;

  prom::DescPtr infoDesc_;
  prom::DescPtr versionDesc_;
  prom::DescPtr supportEndDesc_;
  logger::CollectorLog logger_;
  const std::vector<std::string> osReleaseFiles_;
  std::optional<Error> initError_;

  // None until the first successful load. Only a successful load restarts
  // the 30 minutes: a failing one is tried again at the next scrape.
  OSReading osData_;
};

// The collector as registered at program load: the host's own files.
Result<std::shared_ptr<Collector>> NewOSCollector();

}  // namespace mirebeck::metrics
