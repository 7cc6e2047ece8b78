/*
 * Gathers the facts of the build on first use and formats times as UTC text. Boost and protobuf
 * versions come from header macros, so they are those compiled against; zlib and OpenSSL are asked
 * for theirs by a call into the library. The date functions share one conversion and do not depend
 * on the local time zone.
 */
#include "version/build_info.h"

#include <zlib.h>

#include <google/protobuf/stubs/common.h>
#include <boost/version.hpp>
#include <chrono>

#include <fmt/format.h>

#include "version/build_facts.h"  // generated at build time: kRevision, kDate

#ifdef MIREBECK_WITH_OPENSSL
#include <openssl/crypto.h>
#endif

namespace mirebeck::version {

namespace {

BuildInfo Collect() {
  BuildInfo info;
  info.revision = kRevision;
  info.date = kDate;
  info.compiler = MIREBECK_COMPILER;
  info.buildType = MIREBECK_BUILD_TYPE;
  // BOOST_VERSION packs three numbers: 108100 gives 1, then 1081 % 1000 = 81, then 0, so "1.81.0".
  info.libraries.emplace_back(
      "boost", fmt::format("{}.{}.{}", BOOST_VERSION / 100000, BOOST_VERSION / 100 % 1000, BOOST_VERSION % 100));
#ifdef MIREBECK_WITH_OPENSSL
  info.libraries.emplace_back("openssl", OpenSSL_version(OPENSSL_VERSION_STRING));
#endif
  info.libraries.emplace_back("zlib", zlibVersion());
  info.libraries.emplace_back(
      "protobuf", fmt::format("{}.{}.{}", GOOGLE_PROTOBUF_VERSION / 1000000, GOOGLE_PROTOBUF_VERSION / 1000 % 1000,
                              GOOGLE_PROTOBUF_VERSION % 1000));
  return info;
}

std::chrono::sys_seconds AsTime(std::int64_t seconds) {
  return std::chrono::sys_seconds(std::chrono::seconds(seconds));
}

}  // namespace

const BuildInfo& Build() {
  // Initialised once even when threads race to the first call; the reference stays valid until the
  // program exits.
  static const BuildInfo info = Collect();
  return info;
}

std::string FormatDate(std::int64_t seconds) {
  // floor rounds towards the past, so second -1 falls on the last day of 1969, where truncation
  // would give day 0.
  const std::chrono::year_month_day day(std::chrono::floor<std::chrono::days>(AsTime(seconds)));
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(day.year()), static_cast<unsigned>(day.month()),
                     static_cast<unsigned>(day.day()));
}

std::string FormatDateTime(std::int64_t seconds) {
  const auto time = AsTime(seconds);
  const auto day = std::chrono::floor<std::chrono::days>(time);
  // The remainder is 0 to 86399 seconds, also for negative times; 3661 prints as 01:01:01.
  const std::chrono::hh_mm_ss clock(time - day);
  return fmt::format("{}T{:02}:{:02}:{:02}Z", FormatDate(seconds), clock.hours().count(), clock.minutes().count(),
                     clock.seconds().count());
}

}  // namespace mirebeck::version
