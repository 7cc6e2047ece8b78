// The process-wide command-line values.
//
// The command line is parsed once, at the start of set-up; from then on the
// values never change. Code that runs earlier (collectors built at program
// load) asks with Get() and is told kNotParsed until parsing has happened.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "utils/duration.h"
#include "utils/result.h"

namespace mirebeck::flags {

inline const Sentinel kNotParsed{"command-line flags not parsed yet"};

struct Values {
  std::string config = "/etc/korri-exporter/mirebeck.yaml";
  std::string scrapeUri;
  bool insecure = false;
  utils::Duration rateLimitInterval = std::chrono::seconds(1);
  std::int64_t rateLimitSize = 100;
  bool useRatelimit = false;
  std::string webConfigFile;  // empty: plain HTTP without authentication
  std::string procfs = "/proc";
  std::vector<std::string> sysctlInclude;
  std::vector<std::string> sysctlIncludeInfo;
  std::vector<std::string> textfileDirectories{""};
};

// The parsed values, or kNotParsed before parsing.
Result<const Values*> Get();

// Stores the parsed values and marks the command line as parsed. Called once
// by the parser; tests may call it to stand in for a parse.
void Publish(Values values);

// Forgets the parse (tests only).
void ResetForTesting();

}  // namespace mirebeck::flags
