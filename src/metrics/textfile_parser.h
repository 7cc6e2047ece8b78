// The text-file line parser: splits the content of one ".prom" file into
// lines and takes each line apart into views of it (name, labels, value);
// parseMetrics (textfile_samples.h) turns the lines into the file's samples.
//
// The format is a restricted text exposition format: "name{labels} value",
// one sample per line, comments and blank lines skipped, no timestamps, no
// escapes in label values. Every accepted line becomes a gauge with a fixed
// help text and the labels "file" (the path) and "line" (the line number).
// Stateless: safe to call from several threads at once.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "logger/collector_log.h"
#include "utils/result.h"

namespace mirebeck::metrics::textfile {

inline const Sentinel kInvalidMetricFormat{"invalid metric format"};
inline const Sentinel kTimestampsNotAllowed{"client-side timestamps are not allowed"};
inline const Sentinel kNoValidMetrics{"no valid metrics found in file"};

inline constexpr std::string_view kMetricHelp = "Metric collected from text file";
// The line reader's buffer: a line, with a carriage return before its line
// feed, may be one byte shorter than this.
inline constexpr std::size_t kLineBufferBytes = 65536;

// Calls accept for every trimmed line that is neither blank nor a comment,
// with its line number (from 1). A line that accept fails is logged at warn
// ("Failed to parse metric line") and skipped. Returns the number of lines
// accepted; fails for an over-long line ("scanner error: ...") or when no
// line is accepted (kNoValidMetrics).
Result<std::size_t> scanLines(std::string_view content, const std::string& path, const logger::CollectorLog& log,
                              const std::function<Status(std::string_view, std::size_t)>& accept);

// A label of a line, both texts pointing into the line (or the path).
struct LabelView {
  std::string_view name;
  std::string_view value;
};

// A line taken apart: the name, the labels sorted by name with "file" and
// "line" set, and the value. Views into the line, the path and lineDigits.
struct LineParts {
  std::string_view name;
  std::vector<LabelView> labels;
  double value = 0;
  char lineDigits[24] = {};
};

// Takes one trimmed, non-comment line apart. Fails for everything but the
// naming rules and label value encoding, which are checked where the
// sample is added to its block (parseMetricLine in textfile_samples.h).
// parts is reused between lines.
Status parseLineParts(std::string_view line, const std::string& path, std::size_t lineNumber, LineParts& parts);

// Parses the text between the braces of a line into views of it: pairs
// separated by ",", name and value split at the first "=", one pair of
// surrounding double quotes removed. The result is sorted by name; a later
// pair of a name replaces an earlier one. out is reused.
Status parseLabels(std::string_view text, std::vector<LabelView>& out);

// The value of a line: decimal or hexadecimal floating-point text, or NaN,
// Inf, Infinity in any case (the last two signed or not). A finite number too
// large for a double fails; one too small becomes 0 or a subnormal.
Result<double> parseValue(std::string_view text);

}  // namespace mirebeck::metrics::textfile
