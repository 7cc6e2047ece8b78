/*
 * Turns argv into published flag values, or prints an answer and ends the process. Both entry
 * points parse the words afresh and hand the outcome to the same Answer step: AnswerOutputBuiltIns
 * only for actions that write to standard output, ParseCommandLine for whatever comes to it. Only
 * a Run outcome gets past Answer; its scrape URI is then checked and its values are moved into
 * Publish.
 */
#include "flags/command_line.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "config/uri.h"
#include "flags/help.h"
#include "flags/parser.h"
#include "flags/values.h"
#include "logger/service_log.h"
#include "utils/file.h"
#include "utils/path.h"
#include "version/build_info.h"

namespace mirebeck::flags {

namespace {

// Help and failure texts are best effort: a closed stream loses them.
void WriteAll(int fd, std::string_view text) {
  (void)utils::WriteAll(fd, text);
}

// Only the last part of the path is kept, so /usr/bin/mirebeck gives mirebeck; an empty argv[0]
// gets a fixed name.
std::string ProgramName(std::string_view argv0) {
  if (argv0.empty()) return "mirebeck";
  return utils::BaseName(argv0);
}

// An invalid scrape URI is not fatal: it is reported and the default (no
// URI) takes its place.
void CheckScrapeUri(Values& v) {
  if (v.scrapeUri.empty()) return;
  if (Status st = config::ValidateURI(v.scrapeUri); !st.ok()) {
    // A freshly built Values supplies the fallback, so it follows the default declared there.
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

std::string VersionText(const ProgramInfo& program) {
  const version::BuildInfo& build = version::Build();
  std::string out = fmt::format("{} version {}\n", program.name, program.version);
  auto line = [&out](std::string_view name, std::string_view value) {
    // Name and colon are joined first so that the padding counts both: "revision:" has 9
    // characters and gets 3 spaces. Values line up as long as a name has at most 11 characters.
    fmt::format_to(std::back_inserter(out), "  {:<12}{}\n", fmt::format("{}:", name), value);
  };
  line("revision", build.revision);
  line("build date", version::FormatDateTime(build.date));
  line("compiler", build.compiler);
  line("build type", build.buildType);
  for (const auto& [name, value] : build.libraries) line(name, value);
  return out;
}

namespace {

std::vector<std::string> Words(int argc, char** argv) {
  std::vector<std::string> args;
  // Starts after the program name; a null entry becomes an empty word, so the words after it keep
  // their positions.
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i] != nullptr ? argv[i] : "");
  return args;
}

std::string_view Argv0(int argc, char** argv) {
  return argc > 0 && argv[0] != nullptr ? argv[0] : "";
}

// The built-ins that answer on standard output, where nothing else may be
// written in between: their text is read by man, a shell or a script.
bool WritesStandardOutput(ParseOutcome::Action action) {
  using Action = ParseOutcome::Action;
  return action == Action::Version || action == Action::HelpMan || action == Action::CompletionBash ||
         action == Action::CompletionScriptBash || action == Action::CompletionScriptZsh;
}

// Answers every action but Run and ends the process.
void Answer(const ParseOutcome& out, std::string_view argv0, const ProgramInfo& program) {
  using Action = ParseOutcome::Action;
  // std::exit does not return, so no case runs into the next; Run is the one action that goes back
  // to the caller.
  switch (out.action) {
    case Action::Fail: WriteAll(STDERR_FILENO, FailureLine(argv0, out.failure)); std::exit(1);
    case Action::Help: WriteAll(STDERR_FILENO, UsageText(ProgramName(argv0))); std::exit(0);
    case Action::Version: WriteAll(STDOUT_FILENO, VersionText(program)); std::exit(0);
    case Action::HelpMan:
      WriteAll(STDOUT_FILENO, ManPage(ProgramName(argv0), program.version, version::Build().date));
      std::exit(0);
    case Action::CompletionScriptBash: WriteAll(STDOUT_FILENO, BashCompletionScript(ProgramName(argv0))); std::exit(0);
    case Action::CompletionScriptZsh: WriteAll(STDOUT_FILENO, ZshCompletionScript(ProgramName(argv0))); std::exit(0);
    case Action::CompletionBash: {
      std::string text;
      // Each candidate ends with a line break, which the shell scripts split on; no candidates
      // means no output.
      for (const std::string& c : Complete(out.completionWords)) text += c + "\n";
      WriteAll(STDOUT_FILENO, text);
      std::exit(0);
    }
    case Action::Run: return;
  }
}

}  // namespace

void AnswerOutputBuiltIns(int argc, char** argv, const ProgramInfo& program) {
  const ParseOutcome out = Parse(Words(argc, argv));
  if (WritesStandardOutput(out.action)) Answer(out, Argv0(argc, argv), program);
}

void ParseCommandLine(int argc, char** argv, const ProgramInfo& program) {
  ParseOutcome out = Parse(Words(argc, argv));
  // Ends the process for everything but Run, so the code below sees only the values of a
  // successful parse.
  Answer(out, Argv0(argc, argv), program);
  CheckScrapeUri(out.values);
  if (out.values.insecure) logger::Warnf("Insecure mode enabled, this is not recommended for production use.");
  // Comes last because the values are moved away here, and so that the URI is already checked when
  // others can read it.
  Publish(std::move(out.values));
}

}  // namespace mirebeck::flags
