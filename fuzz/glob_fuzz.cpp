// The glob matcher: pattern and name separated by a NUL byte. A pattern the
// checker refuses never matches, and one it accepts never fails to match.
#include "fuzz_support.h"
#include "utils/glob.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mirebeck;
  const std::string_view text = fuzz::AsText(data, size);
  const auto nul = text.find('\0');
  const std::string_view pattern = text.substr(0, nul);
  const std::string_view name = nul == std::string_view::npos ? std::string_view() : text.substr(nul + 1);
  const bool valid = utils::CheckGlobPattern(pattern).ok();
  auto match = utils::GlobMatch(pattern, name);
  if (match.ok() != valid) __builtin_trap();
  if (!utils::HasGlobMeta(pattern) && match.ok() && *match != (pattern == name)) __builtin_trap();
  return 0;
}
