/*
 * Unwraps a Result by moving its value out, or prints the error to stderr and aborts; abortBuiltIn
 * never returns, so a value is taken only from a successful Result.
 */
#include "metrics/must.h"

#include <cstdio>
#include <cstdlib>

namespace mirebeck::metrics {

namespace {

[[noreturn]] void abortBuiltIn(const char* what, const Error& err) {
  std::fprintf(stderr, "invalid built-in %s: %s\n", what, err.Message().c_str());
  std::abort();
}

}  // namespace

prom::DescPtr MustDesc(Result<prom::DescPtr> desc) {
  if (!desc.ok()) abortBuiltIn("descriptor", desc.error());
  return std::move(desc).value();
}

prom::MetricPtr MustMetric(Result<prom::MetricPtr> metric) {
  if (!metric.ok()) abortBuiltIn("metric", metric.error());
  return std::move(metric).value();
}

}  // namespace mirebeck::metrics
