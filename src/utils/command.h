// Running external commands: found through PATH by LookPath, started without
// a shell, standard output captured up to a bound, an optional time limit.
//
// The child starts with standard input and standard error on /dev/null, an
// empty signal mask, default SIGINT/SIGTERM/SIGPIPE dispositions, the
// open-files limit the exporter started with, and no descriptor of the
// exporter besides its three standard ones. It leads a process group of its
// own, so a kill at the time limit or the output bound reaches whatever it
// started too. Every child is reaped before the call returns.
// Safe to call from several threads at once.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "utils/duration.h"
#include "utils/result.h"

namespace mirebeck::utils {

// LookPath's failure: the name is not an executable file in any PATH folder.
inline const Sentinel kExecutableNotFound{"executable file not found in $PATH"};

struct CommandOptions {
  // The process group is killed with SIGKILL once this much time has passed;
  // none: no limit.
  std::optional<Duration> timeLimit;
  // Bytes of standard output kept at most; a child that prints more is
  // killed with SIGKILL.
  std::size_t maxOutput = 1 << 20;
};

struct CommandOutcome {
  std::string output;           // standard output, at most maxOutput bytes
  int exitCode = -1;            // the exit status, or -1 when ended by a signal
  int signal = 0;               // the signal that ended the child, or 0
  bool timedOut = false;        // killed at the time limit
  bool outputExceeded = false;  // killed for printing more than maxOutput
};

// Runs argv to its end or to one of its limits. argv[0] without a slash is
// the program LookPath finds (so never one in the working folder); with a
// slash it is run as it is. Fails only when the command cannot be started
// (not found: kExecutableNotFound, as LookPath); how it ended is in the
// outcome.
Result<CommandOutcome> RunCommand(const std::vector<std::string>& argv, const CommandOptions& opts = {});

// RunCommand for callers that need a clean run: the output when the command
// exited with status 0, otherwise an error such as "exit status 1",
// "signal: killed", "timed out after 2s" or "output exceeds 1048576 bytes".
Result<std::string> CommandOutput(const std::vector<std::string>& argv, const CommandOptions& opts = {});

// The error CommandOutput gives for an outcome that is not a clean exit, or
// none for a clean one.
Status OutcomeStatus(const CommandOutcome& outcome, const CommandOptions& opts);

// The path of the executable that a search of PATH finds for name: the
// first absolute PATH folder holding an executable file of that name
// (relative and empty entries are passed over; no PATH: /bin:/usr/bin). A
// name with a slash is checked as it is. Fails with
// `exec: "name": executable file not found in $PATH` (kExecutableNotFound).
Result<std::string> LookPath(const std::string& name);

}  // namespace mirebeck::utils
