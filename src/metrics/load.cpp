/*
 * RegisterOrAbort runs a factory and either moves the new collector into the exporter's registry
 * or prints the reason to stderr and aborts, so a failure there also stops LoadCollectors before
 * its later calls.
 */
#include "metrics/load.h"

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "exporter/registry.h"
#include "metrics/collector.h"
#include "metrics/register.h"
#include "utils/result.h"

namespace mirebeck::metrics {

void RegisterOrAbort(const char* what, const std::function<Result<std::shared_ptr<Collector>>()>& factory) {
  auto made = factory();
  if (!made.ok()) {
    std::fprintf(stderr, "%s: %s\n", what, made.error().Message().c_str());
    std::abort();
  }
  exporter::Register(std::move(made.value()));
}

void LoadCollectors() {
  registerFileFDCollector();
  registerLnstatCollector();
  registerOSCollector();
  registerSELinuxCollector();
  registerSysctlCollector();
  registerTextfileCollector();
}

}  // namespace mirebeck::metrics
