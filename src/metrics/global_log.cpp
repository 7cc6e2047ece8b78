/*
 * Creates one shared collector log on demand; the test and the creation happen under the same
 * lock, so racing first callers cannot build two.
 */
#include "metrics/global_log.h"

#include "utils/mutex.h"
#include "utils/thread_annotations.h"

namespace mirebeck::metrics {

namespace {
utils::Mutex gLogMutex;
std::shared_ptr<const logger::CollectorLog> gLog GUARDED_BY(gLogMutex);
}  // namespace

std::shared_ptr<const logger::CollectorLog> initializeGlobalLogger() {
  utils::MutexLock lock(gLogMutex);
  if (!gLog) gLog = std::make_shared<const logger::CollectorLog>(logger::CollectorLog::Level::Debug);
  return gLog;
}

}  // namespace mirebeck::metrics
