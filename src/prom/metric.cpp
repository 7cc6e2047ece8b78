#include "prom/metric.h"

#include <fmt/format.h>

#include "utils/quote.h"
#include "utils/utf8.h"

namespace mirebeck::prom {

Result<MetricPtr> NewConstMetric(DescPtr desc, ValueType type, double value, std::vector<std::string> labelValues) {
  if (!desc) return Error::New("metric has no descriptor");
  if (labelValues.size() != desc->VariableLabels().size()) {
    return Error::New(fmt::format("inconsistent label cardinality: expected {} label values but got {} in {}",
                                  desc->VariableLabels().size(), labelValues.size(), desc->String()));
  }
  for (const auto& v : labelValues) {
    if (!utils::IsValidUtf8(v)) {
      return Error::New(fmt::format("label value {} is not valid UTF-8", utils::Quote(v)));
    }
  }
  return std::make_shared<const Metric>(std::move(desc), type, value, std::move(labelValues));
}

}  // namespace mirebeck::prom
