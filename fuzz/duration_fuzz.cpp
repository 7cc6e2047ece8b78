// The duration parser, checked against the formatter: whatever parses
// formats to a text that parses back to the same value.
#include "fuzz_support.h"
#include "utils/duration.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mirebeck;
  auto d = utils::ParseDuration(fuzz::AsText(data, size));
  if (!d.ok()) return 0;
  const std::string text = utils::FormatDuration(*d);
  auto again = utils::ParseDuration(text);
  if (!again.ok() || *again != *d) __builtin_trap();
  return 0;
}
