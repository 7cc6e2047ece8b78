// MetricSource: what the metrics registry gathers from.
#pragma once

#include "prom/sink.h"

namespace mirebeck::prom {

class MetricSource {
 public:
  virtual ~MetricSource() = default;
  // Sends the descriptors this collector may emit; sending none declares an
  // unchecked collector whose metrics only meet the gathering rules.
  virtual void Describe(DescSink& sink) = 0;
  // Sends the current metrics. May be called from several threads at once.
  virtual void Collect(MetricSink& sink) = 0;
};

}  // namespace mirebeck::prom
