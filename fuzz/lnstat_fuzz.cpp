// The network-statistics file parser. It reads from a path, so the input is
// placed in an anonymous in-memory file reached through /proc/self/fd.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "fuzz_support.h"
#include "metrics/lnstat_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mirebeck;
  static const int fd = [] {
    const int f = ::memfd_create("lnstat", MFD_CLOEXEC);
    if (f < 0) std::abort();
    return f;
  }();
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  if (::ftruncate(fd, 0) != 0) std::abort();
  if (size > 0 && ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) std::abort();
  auto stat = metrics::parseStatFile(path, fuzz::DiscardLog());
  if (stat.ok() && stat->Stats.size() > static_cast<std::size_t>(metrics::kMaxStatCPU) + 1) __builtin_trap();
  return 0;
}
