/*
 * Renders a time point as local-time text in two layouts, one for RFC 3339 stamps and one for
 * people. Both split the instant once into calendar fields and nanoseconds, then append date and
 * time, fraction and zone offset in that order, so all parts describe the same instant.
 */
#include "logger/time_format.h"

#include <ctime>

#include <fmt/format.h>

namespace mirebeck::logger {

namespace {

struct Split {
  std::tm tm{};
  long nanos = 0;  // 0 .. 999999999
};

// Seconds rounded toward minus infinity, so times before 1970 keep a
// non-negative fraction.
Split SplitLocal(utils::TimePoint t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // Division truncates toward zero, so -1250000000 ns first gives -1 s and -250000000 ns; the
  // correction turns that into -2 s and 750000000 ns.
  long long secs = ns / 1000000000;
  long long rem = ns % 1000000000;
  if (rem < 0) {
    rem += 1000000000;
    --secs;
  }
  Split s;
  const auto tt = static_cast<std::time_t>(secs);
  // localtime_r fills the caller's struct instead of a shared static one, so threads may format at
  // the same time.
  localtime_r(&tt, &s.tm);
  s.nanos = static_cast<long>(rem);
  return s;
}

void AppendDateTime(std::string& out, const std::tm& tm, char sep) {
  fmt::format_to(std::back_inserter(out), "{:04d}-{:02d}-{:02d}{}{:02d}:{:02d}:{:02d}", tm.tm_year + 1900,
                 tm.tm_mon + 1, tm.tm_mday, sep, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// The fraction with trailing zeros removed; nothing at all when it is zero.
void AppendTrimmedNanos(std::string& out, long nanos) {
  if (nanos == 0) return;
  char digits[9];
  long v = nanos;
  // Filling from the right keeps leading zeros: 50000000 becomes 050000000, which trims to .05.
  for (int i = 8; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  int len = 9;
  while (len > 0 && digits[len - 1] == '0') --len;
  out.push_back('.');
  out.append(digits, static_cast<std::size_t>(len));
}

}  // namespace

void AppendRfc3339(std::string& out, utils::TimePoint t, Fraction fraction) {
  const Split s = SplitLocal(t);
  AppendDateTime(out, s.tm, 'T');
  if (fraction == Fraction::Millis) {
    fmt::format_to(std::back_inserter(out), ".{:03d}", s.nanos / 1000000);
  } else {
    AppendTrimmedNanos(out, s.nanos);
  }
  const long off = s.tm.tm_gmtoff;
  if (off == 0) {
    out.push_back('Z');
    return;
  }
  // The sign is taken off first so that neither division yields a negative part: -12600 gives 3
  // and 30, printed as -03:30.
  const long a = off < 0 ? -off : off;
  fmt::format_to(std::back_inserter(out), "{}{:02d}:{:02d}", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
}

std::string Rfc3339(utils::TimePoint t, Fraction fraction) {
  std::string out;
  AppendRfc3339(out, t, fraction);
  return out;
}

std::string ReadableTime(utils::TimePoint t) {
  const Split s = SplitLocal(t);
  std::string out;
  AppendDateTime(out, s.tm, ' ');
  AppendTrimmedNanos(out, s.nanos);
  const long off = s.tm.tm_gmtoff;
  const long a = off < 0 ? -off : off;
  fmt::format_to(std::back_inserter(out), " {}{:02d}{:02d}", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
  if (s.tm.tm_zone != nullptr && s.tm.tm_zone[0] != '\0') {
    out.push_back(' ');
    out.append(s.tm.tm_zone);
  }
  return out;
}

}  // namespace mirebeck::logger
