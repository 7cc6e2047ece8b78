// The registration functions of the six collectors, called by LoadCollectors.
#pragma once

#include <functional>
#include <memory>

#include "metrics/collector.h"
#include "utils/result.h"

namespace mirebeck::metrics {

// Calls the factory; aborts the process with "<what>: <error>" when it fails,
// otherwise registers the collector on the process-wide registry.
void RegisterOrAbort(const char* what, const std::function<Result<std::shared_ptr<Collector>>()>& factory);

void registerFileFDCollector();    // filefd.cpp
void registerLnstatCollector();    // lnstat.cpp
void registerOSCollector();        // os_release.cpp
void registerSELinuxCollector();   // selinux.cpp
void registerSysctlCollector();    // sysctl.cpp
void registerTextfileCollector();  // textfile.cpp

}  // namespace mirebeck::metrics
