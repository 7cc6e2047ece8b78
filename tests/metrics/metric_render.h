// Render: a compact text form of emitted metrics for the kernel statistics
// collector tests: name{label="value",...} value, labels in descriptor order.
#pragma once

#include <fmt/format.h>

#include <string>
#include <vector>

#include "prom/metric.h"
#include "prom/sink.h"

namespace mirebeck::testing {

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
