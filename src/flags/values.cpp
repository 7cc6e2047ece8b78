#include "flags/values.h"

#include <atomic>
#include <memory>
#include <vector>

#include "utils/mutex.h"

namespace mirebeck::flags {

namespace {
utils::Mutex gMutex;
std::atomic<const Values*> gCurrent{nullptr};
// Every published record stays alive for the whole process, so a pointer
// handed out by Get() never dangles, even after ResetForTesting.
std::vector<std::unique_ptr<Values>> gStorage GUARDED_BY(gMutex);
}  // namespace

Result<const Values*> Get() {
  const Values* v = gCurrent.load(std::memory_order_acquire);
  if (v == nullptr) return Error::From(kNotParsed);
  return v;
}

void Publish(Values values) {
  utils::MutexLock lock(gMutex);
  gStorage.push_back(std::make_unique<Values>(std::move(values)));
  gCurrent.store(gStorage.back().get(), std::memory_order_release);
}

void ResetForTesting() {
  gCurrent.store(nullptr, std::memory_order_release);
}

}  // namespace mirebeck::flags
