// The command line: parses the process arguments into the process-wide values.
#pragma once

#include <string>
#include <string_view>

namespace mirebeck::flags {

// What --version prints.
struct ProgramInfo {
  std::string_view name = "mirebeck";
  std::string_view version = "1.0.0";
};

// Parses argv against the option table, checks the scrape URI (an invalid one
// is logged and dropped) and warns about insecure mode, then publishes the
// values. A help request (--help, -h, --help-long) prints the usage text on
// standard error and ends the process with status 0, as do the other
// built-ins (--version, --help-man, the completion scripts,
// --completion-bash) after printing on standard output. A parse failure prints
// "<program>: error: <text>, try --help" and ends it with status 1.
void ParseCommandLine(int argc, char** argv, const ProgramInfo& program = {});

// Answers, and ends the process, when the command line asks for a built-in
// that prints on standard output (--version, --help-man, the completion
// scripts, --completion-bash); returns at once for any other command line,
// which ParseCommandLine then handles. Called before the collectors are
// built, since they report on standard output while they load.
void AnswerOutputBuiltIns(int argc, char** argv, const ProgramInfo& program);

// What --version prints: "mirebeck version 1.0.0" on the first line, then
// one line per fact of the build (revision, build date, compiler, build type,
// library versions), each "  <name>: <value>" with the values aligned.
std::string VersionText(const ProgramInfo& program);

// The failure line, with its line break: "mirebeck: error: <text>, try --help\n";
// the program name is the base name of argv[0].
std::string FailureLine(std::string_view argv0, std::string_view failure);

}  // namespace mirebeck::flags
