/*
 * Takes the text of a metrics file apart. scanLines walks the lines and hands those that are
 * neither blank nor comments to a callback; parseLineParts, which such a callback can use, cuts
 * one line into name, label set and value text and passes the last two on to parseLabels and
 * parseValue. Names and label values stay views, so the line, the path and the LineParts object
 * must outlive their use. parseLabels leaves the labels sorted by name, and setLabel depends on
 * that order.
 */
#include "metrics/textfile_parser.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <functional>
#include <limits>

#include <fmt/format.h>

#include "utils/ascii.h"
#include "utils/line_scanner.h"
#include "utils/number.h"
#include "utils/space.h"
#include "utils/utf8.h"

namespace mirebeck::metrics::textfile {

namespace {

bool isDigit(char c, bool hex) {
  return hex ? utils::IsHexDigit(c) : utils::IsAsciiDigit(c);
}

// The shape of a checked number: where its first non-zero mantissa digit
// sits relative to the radix point, and the exponent, so that a conversion
// that is out of range can be told apart as overflow or underflow.
struct NumberShape {
  // Stays true while no digit but 0 has been seen; leadPosition means nothing then.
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
    // During the loop an integer digit is noted by its index from the left and a fraction digit by
    // its negative place: in 0.05 one fraction digit comes before the 5, which gives -2.
    if (shape.zero && utils::HexDigitValue(c) != 0) {
      shape.zero = false;
      shape.leadPosition = dot ? -(fracDigits + 1) : intDigits;
    }
    (dot ? fracDigits : intDigits)++;
  }
  // Digits may be absent on one side of the point but not on both: "5." and ".5" pass, "." and
  // empty text fail.
  if (intDigits + fracDigits == 0) return false;
  // The sign tells the two cases apart; only an index from the left has to be turned round, now
  // that the integer digits are counted. In 0012.5 the 1 has index 2 of 4 digits, so 4 - 1 - 2 =
  // 1, the tens place.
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
    // Later digits are still checked but no longer added once exp reaches a thousand million, so
    // it stays below ten thousand million and cannot overflow.
    if (exp < 1'000'000'000) exp = exp * 10 + (s[i] - '0');
  }
  shape.exponent = negative ? -exp : exp;
  return true;
}

}  // namespace

Result<double> parseValue(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  bool signedText = false;
  // The sign is taken off here because std::from_chars does not accept a leading plus. A second
  // sign is not a digit, so checkNumber rejects it.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    signedText = true;
    s.remove_prefix(1);
  }
  if (utils::EqualFoldAscii(s, "inf") || utils::EqualFoldAscii(s, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  // A signed nan falls through to checkNumber and ends as a syntax error.
  if (!signedText && utils::EqualFoldAscii(s, "nan")) return std::numeric_limits<double>::quiet_NaN();

  // std::from_chars expects hexadecimal text without its prefix. This form must carry an exponent:
  // 0x1p4 is 16, while 0x1 fails.
  const bool hex = s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
  if (hex) s.remove_prefix(2);
  NumberShape shape;
  if (!checkNumber(s, hex, hex ? 'p' : 'e', hex, shape)) return utils::NumberSyntaxError(text);

  double v = 0;
  const auto format = hex ? std::chars_format::hex : std::chars_format::general;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, format);
  if (ec == std::errc::result_out_of_range || (ec == std::errc() && shape.zero)) {
    // Out of range either way; the magnitude of the leading digit says which.
    const std::int64_t scale = hex ? 4 : 1;
    // A hexadecimal digit spans four bits and its exponent counts bits, hence the scale. 1e400
    // gives 0 + 400, an overflow; 1e-400 gives -400 and becomes 0.
    const bool overflow = !shape.zero && shape.leadPosition * scale + shape.exponent >= 0;
    if (overflow) return utils::NumberRangeError(text);
    v = 0;
  } else if (ec != std::errc() || ptr != s.data() + s.size()) {
    return utils::NumberSyntaxError(text);
  }
  // Applying the sign last keeps it on a zero result: -1e-400 gives -0.0.
  return negative ? -v : v;
}

Status parseLabels(std::string_view text, std::vector<LabelView>& out) {
  out.clear();
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    const std::string_view piece = utils::TrimSpace(text.substr(start, comma - start));
    start = comma + 1;
    // Empty pieces are passed over, so an empty label set, a trailing comma and doubled commas are
    // accepted.
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) {
      return Error::Wrapped(fmt::format("{}: invalid label pair '{}'", kInvalidMetricFormat.text, piece),
                            Error::From(kInvalidMetricFormat));
    }
    std::string_view name = utils::TrimSpace(piece.substr(0, eq));
    std::string_view value = utils::TrimSpace(piece.substr(eq + 1));
    // The length check keeps a lone quote from being taken as both the opening and the closing
    // one.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    out.push_back({name, value});
  }
  // Keep the last pair of each name, sorted by name. Label sets are mostly
  // small: an insertion sort there saves the merge buffer.
  auto byName = [](const LabelView& a, const LabelView& b) { return a.name < b.name; };
  if (out.size() <= 16) {
    // Only a strictly smaller name moves forward, so pairs of one name keep their order in the
    // line. The pass below needs this to find the last one: b=1,a=2,b=3 sorts to a=2,b=1,b=3 and
    // leaves a=2,b=3.
    for (std::size_t i = 1; i < out.size(); ++i) {
      for (std::size_t j = i; j > 0 && byName(out[j], out[j - 1]); --j) std::swap(out[j], out[j - 1]);
    }
  } else {
    std::stable_sort(out.begin(), out.end(), byName);
  }
  std::size_t kept = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i + 1 < out.size() && out[i + 1].name == out[i].name) continue;
    // kept never runs ahead of i, so compacting in place overwrites no pair that is still to be
    // read.
    out[kept++] = out[i];
  }
  out.resize(kept);
  return Status::Ok();
}

namespace {

// Needs labels sorted by name with no duplicates, and keeps them so. A label of that name written
// in the line itself loses its value to the one given here.
void setLabel(std::vector<LabelView>& labels, std::string_view name, std::string_view value) {
  auto it = std::lower_bound(labels.begin(), labels.end(), name,
                             [](const LabelView& p, std::string_view n) { return p.name < n; });
  if (it != labels.end() && it->name == name) {
    it->value = value;
  } else {
    labels.insert(it, LabelView{name, value});
  }
}

}  // namespace

Status parseLineParts(std::string_view line, const std::string& path, std::size_t lineNumber, LineParts& parts) {
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos) {
    return Error::Wrapped(fmt::format("{}: missing value", kInvalidMetricFormat.text),
                          Error::From(kInvalidMetricFormat));
  }
  const std::string_view namePart = utils::TrimSpace(line.substr(0, space));
  const std::string_view rest = utils::TrimSpace(line.substr(space + 1));

  std::size_t pos = 0;
  const std::string_view valueText = utils::NextField(rest, pos);
  const std::string_view second = utils::NextField(rest, pos);
  // Checked before labels and value, so a line with a timestamp reports that error even if other
  // parts are malformed too.
  if (!second.empty() && utils::ParseInt64(second).ok()) {
    return Error::Wrapped(fmt::format("{}: line {}", kTimestampsNotAllowed.text, lineNumber),
                          Error::From(kTimestampsNotAllowed));
  }

  parts.name = namePart;
  parts.labels.clear();
  const std::size_t brace = namePart.find('{');
  if (brace != std::string_view::npos) {
    parts.name = utils::TrimSpace(namePart.substr(0, brace));
    // With nothing after the brace, the character dropped below would be the brace itself and the
    // length would wrap around.
    if (brace + 1 == namePart.size()) {
      return Error::Wrapped(fmt::format("{}: label set not closed", kInvalidMetricFormat.text),
                            Error::From(kInvalidMetricFormat));
    }
    // The last character stands for the closing brace; it is not checked.
    const std::size_t labelEnd = namePart.size() - utils::DecodeLastRune(namePart).size;
    if (Status st = parseLabels(utils::TrimSpace(namePart.substr(brace + 1, labelEnd - brace - 1)), parts.labels);
        !st.ok()) {
      return st.error().Wrap("label parsing failed");
    }
  }

  setLabel(parts.labels, "file", path);
  // The digits live in parts, so the "line" label points into that very object and a copy of it
  // would still refer to the original's buffer. 24 bytes hold the 20 digits of the largest 64-bit
  // number.
  auto conv = std::to_chars(parts.lineDigits, parts.lineDigits + sizeof parts.lineDigits, lineNumber);
  setLabel(parts.labels, "line", std::string_view(parts.lineDigits, conv.ptr));

  auto value = parseValue(valueText);
  if (!value.ok()) return value.error().Wrap("value parsing failed");
  parts.value = *value;
  return Status::Ok();
}

Result<std::size_t> scanLines(std::string_view content, const std::string& path, const logger::CollectorLog& log,
                              const std::function<Status(std::string_view, std::size_t)>& accept) {
  std::size_t accepted = 0;
  utils::LineScanner lines(content, kLineBufferBytes);
  std::string_view raw;
  std::size_t lineNumber = 0;
  while (lines.Next(raw)) {
    // Blank and comment lines count too, so the numbers match the file.
    ++lineNumber;
    const std::string_view line = utils::TrimSpace(raw);
    if (line.empty() || line.front() == '#') continue;
    if (Status st = accept(line, lineNumber); !st.ok()) {
      log.Warn("Failed to parse metric line", {{"file", path}, {"line", lineNumber}, {"error", st.error()}});
      continue;
    }
    ++accepted;
  }
  // This fails the whole scan, even when earlier lines were accepted. The line that stopped it was
  // never counted, hence lineNumber + 1.
  if (lines.Err()) {
    // Only an over-long line stops a scan of text in memory.
    return Error::New(fmt::format("line {} is longer than {} bytes", lineNumber + 1, kLineBufferBytes - 1))
        .Wrap("scanner error");
  }
  if (accepted == 0) return Error::From(kNoValidMetrics);
  return accepted;
}

}  // namespace mirebeck::metrics::textfile
