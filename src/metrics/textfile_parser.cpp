#include "metrics/textfile_parser.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "utils/quote.h"
#include "utils/utf8.h"

namespace mirebeck::metrics::textfile {

namespace {

bool isAsciiSpace(unsigned char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// The size of the character that ends s: the bytes of its last valid UTF-8
// sequence, or 1 when s ends in a byte that is not part of one.
std::size_t lastRuneSize(std::string_view s) {
  const std::size_t end = s.size();
  if (end == 0) return 0;
  const std::size_t lim = end >= 4 ? end - 4 : 0;
  std::size_t start = end - 1;
  while (start > lim && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  const utils::DecodedRune d = utils::DecodeRune(s, start);
  if (start + d.size != end) return 1;
  return d.size;
}

bool isSpaceAt(std::string_view s, std::size_t pos, std::size_t& size) {
  const auto c = static_cast<unsigned char>(s[pos]);
  if (c < 0x80) {
    size = 1;
    return isAsciiSpace(c);
  }
  const utils::DecodedRune d = utils::DecodeRune(s, pos);
  size = d.size;
  return !(d.rune == utils::kRuneError && d.size == 1) && utils::IsSpaceRune(d.rune);
}

// The next run of non-space characters of s at or after pos; empty at the end.
std::string_view nextField(std::string_view s, std::size_t& pos) {
  std::size_t size = 0;
  while (pos < s.size() && isSpaceAt(s, pos, size)) pos += size;
  const std::size_t start = pos;
  while (pos < s.size() && !isSpaceAt(s, pos, size)) pos += size;
  return s.substr(start, pos - start);
}

// Digits with an optional leading sign that fit a signed 64-bit integer.
bool isInt64(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  // from_chars takes "-" but not "+".
  std::string_view text = s[0] == '-' ? s : digits;
  std::int64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  return ec == std::errc() && ptr == text.data() + text.size();
}

bool equalsFold(std::string_view a, std::string_view lowerWord) {
  if (a.size() != lowerWord.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lowerWord[i]) return false;
  }
  return true;
}

bool isDigit(char c, bool hex) {
  if (c >= '0' && c <= '9') return true;
  return hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
}

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// The shape of a checked number: where its first non-zero mantissa digit
// sits relative to the radix point, and the exponent, so that a conversion
// that is out of range can be told apart as overflow or underflow.
struct NumberShape {
  bool zero = true;
  std::int64_t leadPosition = 0;  // in digits; 0 for the units digit
  std::int64_t exponent = 0;      // saturated
};

// Checks mantissa[.mantissa](marker[sign]digits) and fills shape; the
// exponent part is required when requireExponent is set.
bool checkNumber(std::string_view s, bool hex, char marker, bool requireExponent, NumberShape& shape) {
  std::size_t i = 0;
  std::int64_t intDigits = 0;
  std::int64_t fracDigits = 0;
  bool dot = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '.') {
      if (dot) return false;
      dot = true;
      continue;
    }
    if (!isDigit(c, hex)) break;
    if (shape.zero && digitValue(c) != 0) {
      shape.zero = false;
      shape.leadPosition = dot ? -(fracDigits + 1) : intDigits;
    }
    (dot ? fracDigits : intDigits)++;
  }
  if (intDigits + fracDigits == 0) return false;
  if (!shape.zero && shape.leadPosition >= 0) shape.leadPosition = intDigits - 1 - shape.leadPosition;
  if (i == s.size()) return !requireExponent;
  if (s[i] != marker && s[i] != marker - 'a' + 'A') return false;
  ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  if (i == s.size()) return false;
  std::int64_t exp = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    if (exp < 1'000'000'000) exp = exp * 10 + (s[i] - '0');
  }
  shape.exponent = negative ? -exp : exp;
  return true;
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
  std::size_t size = 0;
  while (!s.empty() && isSpaceAt(s, 0, size)) s.remove_prefix(size);
  while (!s.empty()) {
    const std::size_t last = lastRuneSize(s);
    if (!isSpaceAt(s, s.size() - last, size) || size != last) break;
    s.remove_suffix(last);
  }
  return s;
}

Result<double> parseValue(std::string_view text) {
  auto syntaxError = [&] { return Error::New(fmt::format("parsing {}: invalid syntax", utils::Quote(text))); };
  std::string_view s = text;
  bool negative = false;
  bool signedText = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    signedText = true;
    s.remove_prefix(1);
  }
  if (equalsFold(s, "inf") || equalsFold(s, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (!signedText && equalsFold(s, "nan")) return std::numeric_limits<double>::quiet_NaN();

  const bool hex = s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
  if (hex) s.remove_prefix(2);
  NumberShape shape;
  if (!checkNumber(s, hex, hex ? 'p' : 'e', hex, shape)) return syntaxError();

  double v = 0;
  const auto format = hex ? std::chars_format::hex : std::chars_format::general;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, format);
  if (ec == std::errc::result_out_of_range || (ec == std::errc() && shape.zero)) {
    // Out of range either way; the magnitude of the leading digit says which.
    const std::int64_t scale = hex ? 4 : 1;
    const bool overflow = !shape.zero && shape.leadPosition * scale + shape.exponent >= 0;
    if (overflow) return Error::New(fmt::format("parsing {}: value out of range", utils::Quote(text)));
    v = 0;
  } else if (ec != std::errc() || ptr != s.data() + s.size()) {
    return syntaxError();
  }
  return negative ? -v : v;
}

Result<std::vector<prom::LabelPair>> parseLabels(std::string_view text) {
  std::vector<prom::LabelPair> out;
  // Room for every piece and the two labels the collector adds, so that the
  // descriptor keeps no spare capacity: a cached sample should cost no more
  // than its labels.
  out.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), ',')) + 3);
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    const std::string_view piece = trimSpace(text.substr(start, comma - start));
    start = comma + 1;
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) {
      return Error::Wrapped(fmt::format("{}: invalid label pair '{}'", kInvalidMetricFormat.text, piece),
                            Error::From(kInvalidMetricFormat));
    }
    std::string_view name = trimSpace(piece.substr(0, eq));
    std::string_view value = trimSpace(piece.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    out.push_back({std::string(name), std::string(value)});
  }
  // Keep the last pair of each name, sorted by name. Label sets are mostly
  // small: an insertion sort there saves the merge buffer.
  auto byName = [](const prom::LabelPair& a, const prom::LabelPair& b) { return a.name < b.name; };
  if (out.size() <= 16) {
    for (std::size_t i = 1; i < out.size(); ++i) {
      for (std::size_t j = i; j > 0 && byName(out[j], out[j - 1]); --j) std::swap(out[j], out[j - 1]);
    }
  } else {
    std::stable_sort(out.begin(), out.end(), byName);
  }
  std::size_t kept = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i + 1 < out.size() && out[i + 1].name == out[i].name) continue;
    if (kept != i) out[kept] = std::move(out[i]);
    ++kept;
  }
  out.resize(kept);
  return out;
}

namespace {

void setLabel(std::vector<prom::LabelPair>& labels, std::string_view name, std::string value) {
  auto it = std::lower_bound(labels.begin(), labels.end(), name,
                             [](const prom::LabelPair& p, std::string_view n) { return p.name < n; });
  if (it != labels.end() && it->name == name) {
    it->value = std::move(value);
  } else {
    labels.insert(it, prom::LabelPair{std::string(name), std::move(value)});
  }
}

}  // namespace

Result<prom::MetricPtr> parseMetricLine(std::string_view line, const std::string& path, std::size_t lineNumber) {
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos) {
    return Error::Wrapped(fmt::format("{}: missing value", kInvalidMetricFormat.text),
                          Error::From(kInvalidMetricFormat));
  }
  const std::string_view namePart = trimSpace(line.substr(0, space));
  const std::string_view rest = trimSpace(line.substr(space + 1));

  std::size_t pos = 0;
  const std::string_view valueText = nextField(rest, pos);
  const std::string_view second = nextField(rest, pos);
  if (!second.empty() && isInt64(second)) {
    return Error::Wrapped(fmt::format("{}: line {}", kTimestampsNotAllowed.text, lineNumber),
                          Error::From(kTimestampsNotAllowed));
  }

  std::string_view name = namePart;
  std::vector<prom::LabelPair> labels;
  const std::size_t brace = namePart.find('{');
  if (brace != std::string_view::npos) {
    name = trimSpace(namePart.substr(0, brace));
    if (brace + 1 == namePart.size()) {
      return Error::Wrapped(fmt::format("{}: label set not closed", kInvalidMetricFormat.text),
                            Error::From(kInvalidMetricFormat));
    }
    // The last character stands for the closing brace; it is not checked.
    const std::size_t labelEnd = namePart.size() - lastRuneSize(namePart);
    auto parsed = parseLabels(trimSpace(namePart.substr(brace + 1, labelEnd - brace - 1)));
    if (!parsed.ok()) return parsed.error().Wrap("label parsing failed");
    labels = std::move(*parsed);
  }

  setLabel(labels, "file", path);
  char digits[24];
  auto conv = std::to_chars(digits, digits + sizeof digits, lineNumber);
  setLabel(labels, "line", std::string(digits, conv.ptr));
  if (labels.capacity() > labels.size()) labels.shrink_to_fit();

  auto value = parseValue(valueText);
  if (!value.ok()) return value.error().Wrap("value parsing failed");

  auto desc = prom::Desc::New(std::string(name), std::string(kMetricHelp), {}, std::move(labels));
  if (!desc.ok()) return desc.error();
  return prom::NewConstMetric(std::move(*desc), prom::ValueType::Gauge, *value);
}

Result<std::vector<prom::MetricPtr>> parseMetrics(std::string_view content, const std::string& path,
                                                  const logger::CollectorLog& log) {
  std::vector<prom::MetricPtr> out;
  std::size_t pos = 0;
  std::size_t lineNumber = 0;
  while (pos < content.size()) {
    const std::size_t newline = content.find('\n', pos);
    const std::size_t end = newline == std::string_view::npos ? content.size() : newline;
    if (end - pos >= kLineBufferBytes) {
      return Error::New(fmt::format("line {} is longer than {} bytes", lineNumber + 1, kLineBufferBytes - 1))
          .Wrap("scanner error");
    }
    std::string_view raw = content.substr(pos, end - pos);
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    pos = end + 1;
    ++lineNumber;

    const std::string_view line = trimSpace(raw);
    if (line.empty() || line.front() == '#') continue;
    auto metric = parseMetricLine(line, path, lineNumber);
    if (!metric.ok()) {
      log.Warn("Failed to parse metric line", {{"file", path}, {"line", lineNumber}, {"error", metric.error()}});
      continue;
    }
    out.push_back(std::move(*metric));
  }
  if (out.empty()) return Error::From(kNoValidMetrics);
  return out;
}

}  // namespace mirebeck::metrics::textfile
