// MustDesc and MustMetric: unwrap a descriptor or constant metric whose name,
// help text and labels are fixed in the code, so building it can fail only
// through a programming error; the process then aborts with the reason.
#pragma once

#include "prom/desc.h"
#include "prom/metric.h"
#include "utils/result.h"

namespace mirebeck::metrics {

prom::DescPtr MustDesc(Result<prom::DescPtr> desc);
prom::MetricPtr MustMetric(Result<prom::MetricPtr> metric);

}  // namespace mirebeck::metrics
