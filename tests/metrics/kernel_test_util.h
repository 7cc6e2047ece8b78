// Helpers for the kernel statistics collector tests: a thread-safe capture of
// collector log lines and a compact text form of emitted metrics.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "logger/collector_log.h"
#include "prom/metric.h"
#include "prom/sink.h"

namespace mirebeck::testing {

class LogCapture {
 public:
  logger::CollectorLog::Writer Writer() {
    return [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    };
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Lines containing needle (a piece of the record body, e.g.
  // `level=WARN msg="Invalid CPU ID"`).
  std::size_t Count(std::string_view needle) const {
    std::lock_guard lock(mu_);
    return static_cast<std::size_t>(std::count_if(
        lines_.begin(), lines_.end(), [&](const std::string& l) { return l.find(needle) != std::string::npos; }));
  }
  bool Has(std::string_view needle) const { return Count(needle) > 0; }
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }
  std::string Dump() const {
    std::string out;
    for (const auto& l : Lines()) out += l;
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// name{label="value",...} value
inline std::string Render(const prom::MetricPtr& m) {
  const auto& desc = *m->GetDesc();
  std::string out = desc.FqName();
  out += "{";
  for (std::size_t i = 0; i < desc.VariableLabels().size(); ++i) {
    if (i > 0) out += ",";
    out += fmt::format("{}=\"{}\"", desc.VariableLabels()[i], m->LabelValues()[i]);
  }
  out += fmt::format("}} {}", m->Value());
  return out;
}

inline std::vector<std::string> Render(const std::vector<prom::MetricPtr>& metrics) {
  std::vector<std::string> out;
  for (const auto& m : metrics) out.push_back(Render(m));
  return out;
}

inline std::vector<std::string> Render(const prom::VectorMetricSink& sink) {
  return Render(sink.metrics);
}

}  // namespace mirebeck::testing
