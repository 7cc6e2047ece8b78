// The command line: parses the process arguments into the process-wide values.
#pragma once

#include <string>
#include <string_view>

namespace mirebeck::flags {

// Parses argv against the option table, checks the scrape URI (an invalid one
// is logged and dropped) and warns about insecure mode, then publishes the
// values. A help request (--help, -h, --help-long) prints the usage text on
// standard error and ends the process with status 0, as do the other
// built-ins (--help-man, the completion scripts, --completion-bash) after
// printing on standard output. A parse failure prints
// "<program>: error: <text>, try --help" and ends it with status 1.
void ParseCommandLine(int argc, char** argv);

// The failure line, with its line break: "mirebeck: error: <text>, try --help\n";
// the program name is the base name of argv[0].
std::string FailureLine(std::string_view argv0, std::string_view failure);

}  // namespace mirebeck::flags
