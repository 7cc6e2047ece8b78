// NetworkStatFile and parseStatFile: one statistics file of /proc/net/stat,
// parsed into per-CPU counts.
//
// Two layouts are read. The kernel's own: the first line holds the field
// names and each following line one CPU's counts in hexadecimal, in CPU
// order (line 2 is CPU 0). And the labelled one: a first line "header"
// followed by the field names, then lines "cpu<N>" followed by the counts.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "logger/collector_log.h"
#include "utils/result.h"

namespace mirebeck::metrics {

inline const Sentinel kFailedToReadStatFile{"failed to read stat file"};
inline const Sentinel kInvalidHeaderFormat{"invalid header format"};

// Lines are read through a buffer of this size: a line may hold at most
// kStatLineBuffer - 1 bytes before its line feed.
inline constexpr std::size_t kStatLineBuffer = 4096;
// The highest CPU number accepted; the kernel supports far fewer CPUs, and
// the bound keeps a hostile line from sizing the per-CPU list.
inline constexpr std::int64_t kMaxStatCPU = 65535;

struct NetworkStatFile {
  std::string Filename;
  std::vector<std::string> Headers;
  // Indexed by CPU number; empty where no data line was read for that CPU.
  std::vector<std::optional<std::map<std::string, std::uint64_t>>> Stats;
};

// Opens, reads and parses the file at path. Lines that cannot be used are
// reported on log ("Invalid CPU ID", "Failed to parse value") and skipped.
Result<NetworkStatFile> parseStatFile(const std::string& path, const logger::CollectorLog& log);

}  // namespace mirebeck::metrics
