// The command line: parses the process arguments into the process-wide values.
#pragma once

namespace mirebeck::flags {

// Parses argv against the option table and publishes the values. A help
// request prints the usage text and ends the process with status 0; a parse
// failure prints "<program>: error: <text>, try --help" and ends it with
// status 1.
void ParseCommandLine(int argc, char** argv);

}  // namespace mirebeck::flags
