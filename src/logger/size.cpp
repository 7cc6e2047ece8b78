#include "logger/size.h"

#include <charconv>
#include <cmath>
#include <string>

#include <fmt/format.h>

#include "utils/quote.h"

namespace mirebeck::logger {

namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// The unit's factor, or 0 for a unit not in the table.
double UnitFactor(std::string_view unit) {
  struct Unit {
    std::string_view name;
    double factor;
  };
  static constexpr Unit kUnits[] = {
      {"", 1},        {"b", 1},        {"k", 1e3},     {"kb", 1e3},     {"ki", 0x1p10}, {"kib", 0x1p10},
      {"m", 1e6},     {"mb", 1e6},     {"mi", 0x1p20}, {"mib", 0x1p20}, {"g", 1e9},     {"gb", 1e9},
      {"gi", 0x1p30}, {"gib", 0x1p30}, {"t", 1e12},    {"tb", 1e12},    {"ti", 0x1p40}, {"tib", 0x1p40},
      {"p", 1e15},    {"pb", 1e15},    {"pi", 0x1p50}, {"pib", 0x1p50}, {"e", 1e18},    {"eb", 1e18},
      {"ei", 0x1p60}, {"eib", 0x1p60},
  };
  for (const Unit& u : kUnits) {
    if (unit == u.name) return u.factor;
  }
  return 0;
}

}  // namespace

Result<std::int64_t> ParseSize(std::string_view text) {
  std::size_t end = 0;
  while (end < text.size() && ((text[end] >= '0' && text[end] <= '9') || text[end] == '.' || text[end] == ',')) {
    ++end;
  }
  std::string number;
  for (char c : text.substr(0, end)) {
    if (c != ',') number.push_back(c);
  }
  if (number.empty()) return Error::New(fmt::format("invalid size {}: no leading number", utils::Quote(text)));
  double value = 0;
  const char* last = number.data() + number.size();
  const auto [ptr, ec] = std::from_chars(number.data(), last, value, std::chars_format::fixed);
  if (ec == std::errc::invalid_argument || ptr != last) {
    return Error::New(fmt::format("invalid size {}: malformed number {}", utils::Quote(text), utils::Quote(number)));
  }
  bool tooLarge = false;
  if (ec == std::errc::result_out_of_range) {
    // Too many digits for a double: huge unless every digit before the point
    // is zero, in which case it is a vanishing fraction of a byte.
    const std::string_view whole = std::string_view(number).substr(0, number.find('.'));
    tooLarge = whole.find_first_not_of('0') != std::string_view::npos;
    value = 0;
  }
  std::string unit(TrimSpace(text.substr(end)));
  for (char& c : unit) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const double factor = UnitFactor(unit);
  if (factor == 0) return Error::New("unhandled size name: " + unit);
  // The limit is held in a signed 64-bit integer: 2^63 bytes and more (also a
  // number too long for a double) cannot be represented.
  const double bytes = value * factor;
  if (tooLarge || !std::isfinite(bytes) || bytes >= std::ldexp(1.0, 63)) {
    return Error::New(fmt::format("too large: {}", text));
  }
  return static_cast<std::int64_t>(bytes);
}

}  // namespace mirebeck::logger
