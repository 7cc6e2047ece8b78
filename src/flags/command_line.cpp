#include "flags/command_line.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "config/uri.h"
#include "flags/help.h"
#include "flags/parser.h"
#include "flags/values.h"
#include "logger/service_log.h"
#include "utils/path.h"

namespace mirebeck::flags {

namespace {

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string ProgramName(std::string_view argv0) {
  if (argv0.empty()) return "mirebeck";
  return utils::BaseName(argv0);
}

// An invalid scrape URI is not fatal: it is reported and the default (no
// URI) takes its place.
void CheckScrapeUri(Values& v) {
  if (v.scrapeUri.empty()) return;
  if (Status st = config::ValidateURI(v.scrapeUri); !st.ok()) {
    const std::string fallback = Values{}.scrapeUri;
    logger::Warnf("Invalid scrape uri: {}", st.error());
    logger::Warnf("Use default scrape uri: {}", fallback);
    v.scrapeUri = fallback;
  }
}

}  // namespace

std::string FailureLine(std::string_view argv0, std::string_view failure) {
  return fmt::format("{}: error: {}, try --help\n", ProgramName(argv0), failure);
}

void ParseCommandLine(int argc, char** argv) {
  const std::string_view argv0 = argc > 0 && argv[0] != nullptr ? argv[0] : "";
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i] != nullptr ? argv[i] : "");
  ParseOutcome out = Parse(args);
  using Action = ParseOutcome::Action;
  switch (out.action) {
    case Action::Fail: WriteAll(STDERR_FILENO, FailureLine(argv0, out.failure)); std::exit(1);
    case Action::Help: WriteAll(STDERR_FILENO, UsageText(ProgramName(argv0))); std::exit(0);
    case Action::HelpMan: WriteAll(STDOUT_FILENO, ManPage(ProgramName(argv0))); std::exit(0);
    case Action::CompletionScriptBash: WriteAll(STDOUT_FILENO, BashCompletionScript(ProgramName(argv0))); std::exit(0);
    case Action::CompletionScriptZsh: WriteAll(STDOUT_FILENO, ZshCompletionScript(ProgramName(argv0))); std::exit(0);
    case Action::CompletionBash: {
      std::string text;
      for (const std::string& c : Complete(out.completionWords)) text += c + "\n";
      WriteAll(STDOUT_FILENO, text);
      std::exit(0);
    }
    case Action::Run: break;
  }
  CheckScrapeUri(out.values);
  if (out.values.insecure) logger::Warnf("Insecure mode enabled, this is not recommended for production use.");
  Publish(std::move(out.values));
}

}  // namespace mirebeck::flags
