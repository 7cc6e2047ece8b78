// The package-wide collector log: key=value lines on standard output at
// minimum level debug, used by the file-descriptor collector.
#pragma once

#include <memory>

#include "logger/collector_log.h"

namespace mirebeck::metrics {

// Creates the package-wide log on the first call; later calls return the
// same one. Safe from several threads.
std::shared_ptr<const logger::CollectorLog> initializeGlobalLogger();

}  // namespace mirebeck::metrics
