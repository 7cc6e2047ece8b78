/*
 * Builds the success and failure samples of both phases ahead of time, so a report only picks one
 * by phase and outcome and sends it, logging first when the outcome is an error.
 */
#include "metrics/collector_status.h"

#include "metrics/must.h"

namespace mirebeck::metrics {

CollectorStatus::CollectorStatus(std::string_view subsystem, std::string help)
    : desc_(MustDesc(
          prom::Desc::New(prom::BuildFQName("node", subsystem, "collector_status"), std::move(help), {"subsystem"}))) {
  // Reads desc_, which the initializer list has already set; the four samples differ only in value
  // and phase label.
  auto sample = [this](double v, const char* phase) {
    return MustMetric(prom::NewConstMetric(desc_, prom::ValueType::Gauge, v, {phase}));
  };
  refreshOk_ = sample(1, "refresh");
  refreshFailed_ = sample(0, "refresh");
  updateOk_ = sample(1, "update");
  updateFailed_ = sample(0, "update");
}

void CollectorStatus::Report(prom::MetricSink& sink, const logger::CollectorLog& log, Phase phase, const Status& result,
                             std::string_view failureMessage) const {
  const bool refresh = phase == Phase::Refresh;
  if (!result.ok()) {
    log.Error(failureMessage, {{"error", result.error()}});
    sink.Send(refresh ? refreshFailed_ : updateFailed_);
  } else {
    sink.Send(refresh ? refreshOk_ : updateOk_);
  }
}

}  // namespace mirebeck::metrics
