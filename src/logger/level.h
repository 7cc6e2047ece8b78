// Levels of the service log and their words.
#pragma once

#include <string_view>

namespace mirebeck::logger {

// A record is written when its number is at most the threshold's.
enum class Level : int { Panic = 0, Fatal = 1, Error = 2, Warn = 3, Info = 4, Debug = 5, Trace = 6 };

// Level word as written in the start-up log: "panic" ... "warning" ... "trace";
// "unknown" outside the table.
std::string_view LevelWord(Level level);

// The word in capitals as written in the log file ("WARNING"); "UNKNOWN"
// outside the table.
std::string_view LevelWordUpper(Level level);

}  // namespace mirebeck::logger
