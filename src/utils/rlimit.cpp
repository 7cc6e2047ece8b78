/*
 * Raises the soft open-files limit of the process and keeps the limit first seen, guarded by gMu,
 * so that it can be handed out later.
 */
#include "utils/rlimit.h"

#include "utils/mutex.h"

namespace mirebeck::utils {

namespace {
Mutex gMu;
bool gSaved GUARDED_BY(gMu) = false;
rlimit gOriginal GUARDED_BY(gMu){};
}  // namespace

void RaiseOpenFilesLimit() {
  MutexLock lock(gMu);
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
  // Only the first call saves: a second one would read the raised limit, say 4096 instead of 1024,
  // and lose the original.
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
  MutexLock lock(gMu);
  if (gSaved) return gOriginal;
  rlimit rl{};
  (void)getrlimit(RLIMIT_NOFILE, &rl);
  return rl;
}

}  // namespace mirebeck::utils
