#include "metrics/global_log.h"

#include <mutex>

namespace mirebeck::metrics {

std::shared_ptr<const logger::CollectorLog> initializeGlobalLogger() {
  static std::mutex mu;
  static std::shared_ptr<const logger::CollectorLog> log;
  std::lock_guard lock(mu);
  if (!log) log = std::make_shared<const logger::CollectorLog>(logger::CollectorLog::Level::Debug);
  return log;
}

}  // namespace mirebeck::metrics
