// CollectorStatus: the collector status gauge node_<subsystem>_collector_status
// of a caching collector, labelled "subsystem" with the phase ("refresh" or
// "update"), 1 for success and 0 for failure. Its four samples are built once
// and re-sent by every scrape.
#pragma once

#include <string>
#include <string_view>

#include "logger/collector_log.h"
#include "prom/desc.h"
#include "prom/metric.h"
#include "prom/sink.h"
#include "utils/result.h"

namespace mirebeck::metrics {

class CollectorStatus {
 public:
  enum class Phase { Refresh, Update };

  CollectorStatus() = default;
  // Aborts on a descriptor the metrics library refuses (see MustDesc).
  CollectorStatus(std::string_view subsystem, std::string help);

  const prom::DescPtr& Desc() const { return desc_; }

  // Sends the phase's sample for result; a failure is first logged at error
  // as failureMessage with the attribute "error".
  void Report(prom::MetricSink& sink, const logger::CollectorLog& log, Phase phase, const Status& result,
              std::string_view failureMessage) const;

 private:
  prom::DescPtr desc_;
  prom::MetricPtr refreshOk_, refreshFailed_, updateOk_, updateFailed_;
};

}  // namespace mirebeck::metrics
