// The command line: the words (NUL-separated in the input) through the
// option parser, the completion of those words and the scrape URI check.
// Parsing has no side effects, so the process never exits here.
#include "config/uri.h"
#include "flags/help.h"
#include "flags/parser.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mirebeck;
  const std::vector<std::string> args = fuzz::SplitNul(fuzz::AsText(data, size));
  const flags::ParseOutcome outcome = flags::Parse(args);
  if (outcome.action == flags::ParseOutcome::Action::Fail && outcome.failure.empty()) __builtin_trap();
  if (outcome.action == flags::ParseOutcome::Action::Run && !outcome.values.scrapeUri.empty()) {
    (void)config::ValidateURI(outcome.values.scrapeUri);
  }
  (void)flags::Complete(args);
  (void)flags::ParseInteger(args.front());
  return 0;
}
