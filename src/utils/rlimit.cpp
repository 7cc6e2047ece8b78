#include "utils/rlimit.h"

#include <mutex>

namespace mirebeck::utils {

namespace {
std::mutex gMu;
bool gSaved = false;
rlimit gOriginal{};
}  // namespace

void RaiseOpenFilesLimit() {
  std::lock_guard lock(gMu);
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
  if (!gSaved) {
    gOriginal = rl;
    gSaved = true;
  }
  if (rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &rl);
  }
}

rlimit OriginalOpenFilesLimit() {
  std::lock_guard lock(gMu);
  if (gSaved) return gOriginal;
  rlimit rl{};
  (void)getrlimit(RLIMIT_NOFILE, &rl);
  return rl;
}

}  // namespace mirebeck::utils
