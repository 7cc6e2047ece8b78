// The log size parser ("10MB", "1.5 KiB").
#include "fuzz_support.h"
#include "logger/size.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mirebeck;
  auto bytes = logger::ParseSize(fuzz::AsText(data, size));
  if (bytes.ok() && *bytes < 0) __builtin_trap();
  return 0;
}
