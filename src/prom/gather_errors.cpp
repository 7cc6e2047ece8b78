/*
 * Builds the texts that gathering errors show: one function renders a metric with its labels and
 * values on a single line, the other merges a list of failures into one error.
 */
#include "prom/gather_errors.h"

#include <cmath>

#include <fmt/format.h>

#include "prom/format_float.h"
#include "utils/quote.h"

namespace mirebeck::prom {

namespace {

// NaN and the infinities are spelled in lower case here, unlike in FormatFloat, so they must be
// caught before FloatString.
void appendTextFloat(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "nan";
  } else if (std::isinf(v)) {
    out += v > 0 ? "inf" : "-inf";
  } else {
    out += FloatString(v);
  }
}

}  // namespace

std::string MetricText(const ConstMetric& m) {
  const Desc& d = *m.GetDesc();
  std::string out;
  // Labels are left out when the value count disagrees with the descriptor, since names and values
  // are paired by position.
  if (m.LabelCount() == d.VariableLabels().size()) {
    for (std::size_t k = 0; k < d.SortedLabels().size(); ++k) {
      out += "label:{name:";
      utils::AppendQuoted(out, d.LabelName(d.SortedLabels()[k]));
      out += " value:";
      utils::AppendQuoted(out, m.SortedLabelValue(k));
      out += "} ";
    }
  }
  const Distribution* dist = m.GetDistribution();
  switch (m.Type()) {
    case ValueType::Counter: out += "counter:{value:"; break;
    case ValueType::Gauge: out += "gauge:{value:"; break;
    case ValueType::Untyped: out += "untyped:{value:"; break;
    case ValueType::Summary: out += "summary:{"; break;
    case ValueType::Histogram: out += "histogram:{"; break;
  }
  if (m.Type() != ValueType::Summary && m.Type() != ValueType::Histogram) {
    // Reads the single value; a summary or histogram without a distribution skips both branches
    // and ends as empty braces.
    appendTextFloat(out, m.Value());
  } else if (dist != nullptr) {
    out += fmt::format("sample_count:{} sample_sum:", dist->count);
    appendTextFloat(out, dist->sum);
    for (const Quantile& q : dist->quantiles) {
      out += " quantile:{quantile:";
      appendTextFloat(out, q.quantile);
      out += " value:";
      appendTextFloat(out, q.value);
      out += "}";
    }
    for (const Bucket& b : dist->buckets) {
      // The doubled brace is fmt's escape for one literal brace.
      out += fmt::format(" bucket:{{cumulative_count:{} upper_bound:", b.cumulativeCount);
      appendTextFloat(out, b.upperBound);
      out += "}";
    }
  }
  out += "}";
  return out;
}

Error JoinGatherFailures(std::vector<std::string> failures) {
  if (failures.size() == 1) return Error::New(std::move(failures.front()));
  // Failures a and b give "2 error(s) occurred:", then "* a" and "* b" on lines of their own.
  std::string text = fmt::format("{} error(s) occurred:", failures.size());
  for (const std::string& f : failures) {
    text += "\n* ";
    text += f;
  }
  return Error::New(std::move(text));
}

}  // namespace mirebeck::prom
