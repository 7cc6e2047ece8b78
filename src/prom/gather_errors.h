// The texts of gathering errors, shared by the gathering rules (registry)
// and the checks of names as an escaping scheme writes them (escaped_names).
#pragma once

#include <string>
#include <vector>

#include "prom/metric.h"
#include "utils/result.h"

namespace mirebeck::prom {

// The metric in the compact protocol-buffer text form, as messages show it:
// label:{name:"a" value:"b"} gauge:{value:1}
std::string MetricText(const ConstMetric& m);

// One error for the failures of a gathering, in the order given: the one
// failure's text, or "%d error(s) occurred:" with a "\n* %s" line each.
// Requires at least one failure.
Error JoinGatherFailures(std::vector<std::string> failures);

}  // namespace mirebeck::prom
