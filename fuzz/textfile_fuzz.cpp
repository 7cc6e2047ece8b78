// The text-file parser over one file's content: every line is parsed, broken
// lines are logged and skipped.
#include "fuzz_support.h"
#include "metrics/textfile_parser.h"
#include "utils/space.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mirebeck;
  const std::string_view content = fuzz::AsText(data, size);
  auto metrics = metrics::textfile::parseMetrics(content, "/var/lib/textfile/fuzz.prom", fuzz::DiscardLog());
  if (metrics.ok() && metrics->empty()) __builtin_trap();  // "no valid metrics" is an error, never an empty list
  (void)metrics::textfile::parseLabels(content);
  (void)metrics::textfile::parseValue(utils::TrimSpace(content));
  return 0;
}
