/*
 * Converts a nanosecond count to text and back, working on an unsigned magnitude with the sign
 * held apart. Formatting fills a buffer from its end towards its start, so the smallest unit is
 * written first and each helper hands back the new start index. Parsing runs left to right and
 * adds up number and unit pairs in nanoseconds, using floating point just for fractions.
 */
#include "utils/duration.h"

#include <cstdint>

#include "utils/quote.h"

namespace mirebeck::utils {

namespace {

// Writes v/10^prec's fraction into buf ending at w, dropping trailing zeros
// (and the point when the fraction is zero). Returns the new w and v/10^prec.
std::size_t FmtFrac(char* buf, std::size_t w, std::uint64_t& v, int prec) {
  // Digits come off the low end, so print stays false through the trailing zeros. For v = 1500000
  // and prec 6, five zeros are dropped, "5" and the point are written, and v is left at 1.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

std::size_t FmtInt(char* buf, std::size_t w, std::uint64_t v) {
  // The loop below would write no digit for zero, which the middle of 168h0m0s needs.
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

Error Invalid(std::string_view orig) {
  return Error::New("time: invalid duration " + Quote(orig));
}

// Nanoseconds in one of the duration units, or 0 for an unknown unit.
std::uint64_t unitNanos(std::string_view unit) {
  if (unit == "ns") return 1;
  // The micro prefix may be U+00B5 or the Greek letter U+03BC, which look alike.
  if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") return 1000;
  if (unit == "ms") return 1000000;
  if (unit == "s") return 1000000000ULL;
  if (unit == "m") return 60ULL * 1000000000ULL;
  if (unit == "h") return 3600ULL * 1000000000ULL;
  return 0;
}

// Reads the digits after a radix point into fraction/scale, keeping the
// digits that fit and skipping the rest; returns how many digits it read.
std::size_t readFraction(std::string_view s, std::uint64_t& fraction, double& scale) {
  constexpr std::uint64_t kMax = 1ULL << 63;
  bool overflow = false;
  std::size_t k = 0;
  for (; k < s.size() && s[k] >= '0' && s[k] <= '9'; ++k) {
    // Skipped digits still count in k, so the caller removes the whole run, while scale grows only
    // with kept digits: "25" gives fraction 25 and scale 100.
    if (overflow) continue;
    if (fraction > (kMax - 1) / 10) {
      overflow = true;
      continue;
    }
    const std::uint64_t y = fraction * 10 + static_cast<std::uint64_t>(s[k] - '0');
    if (y > kMax) {
      overflow = true;
      continue;
    }
    fraction = y;
    scale *= 10;
  }
  return k;
}

}  // namespace

std::string FormatDuration(Duration d) {
  char buf[40];
  std::size_t w = sizeof buf;
  const std::int64_t n = d.count();
  std::uint64_t u = static_cast<std::uint64_t>(n);
  const bool neg = n < 0;
  // Negating the unsigned copy also works for the smallest count, whose magnitude 2^63 has no
  // positive signed form.
  if (neg) u = -u;
  if (u < 1000000000ULL) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < 1000ULL) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1000000ULL) {
      prec = 3;
      // The buffer fills backwards, so the second UTF-8 byte goes in first.
      buf[--w] = '\xB5';  // U+00B5 MICRO SIGN
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = FmtFrac(buf, w, u, prec);
    w = FmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = FmtFrac(buf, w, u, 9);
    // FmtFrac has left whole seconds in u: 90 writes 30 here, then 1 for the minutes, giving
    // 1m30s.
    w = FmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

Result<Duration> ParseDuration(std::string_view text) {
  constexpr std::uint64_t kMax = 1ULL << 63;
  const std::string_view orig = text;
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return Invalid(orig);
  std::uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return Invalid(orig);
    std::uint64_t v = 0;
    std::size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      // Testing before multiplying keeps v * 10 plus a digit from wrapping 64 bits.
      if (v > kMax / 10) return Invalid(orig);
      v = v * 10 + static_cast<std::uint64_t>(s[i] - '0');
      if (v > kMax) return Invalid(orig);
    }
    const bool pre = i > 0;
    s.remove_prefix(i);
    std::uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      const std::size_t k = readFraction(s, f, scale);
      post = k > 0;
      s.remove_prefix(k);
    }
    if (!pre && !post) return Invalid(orig);
    // The unit runs to the next digit or point, so "1h 5m" fails with the unknown unit "h ".
    std::size_t u = 0;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    if (u == 0) return Error::New("time: missing unit in duration " + Quote(orig));
    const std::string_view unitName = s.substr(0, u);
    s.remove_prefix(u);
    const std::uint64_t unit = unitNanos(unitName);
    if (unit == 0) return Error::New("time: unknown unit " + Quote(unitName) + " in duration " + Quote(orig));
    if (v > kMax / unit) return Invalid(orig);
    v *= unit;
    // For "1.5h", f is 5 and scale 10, which adds 1800000000000 to v. Anything below a nanosecond
    // is cut off.
    if (f > 0) {
      v += static_cast<std::uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMax) return Invalid(orig);
    }
    total += v;
    if (total > kMax) return Invalid(orig);
  }
  // A magnitude of 2^63 is valid only with a minus sign, so the positive limit is tested after
  // this return.
  if (neg) return Duration(static_cast<std::int64_t>(0 - total));
  if (total > kMax - 1) return Invalid(orig);
  return Duration(static_cast<std::int64_t>(total));
}

}  // namespace mirebeck::utils
