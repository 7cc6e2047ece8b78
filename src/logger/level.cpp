/*
 * Maps the levels of the service log to fixed words, in small letters and in capitals. Warn reads
 * "warning" here, while SetLevelWord accepts only "warn".
 */
#include "logger/level.h"

namespace mirebeck::logger {

std::string_view LevelWord(Level level) {
  switch (level) {
    case Level::Panic: return "panic";
    case Level::Fatal: return "fatal";
    case Level::Error: return "error";
    case Level::Warn: return "warning";
    case Level::Info: return "info";
    case Level::Debug: return "debug";
    case Level::Trace: return "trace";
  }
  // Reached only by a number outside the enum, which a cast can produce.
  return "unknown";
}

std::string_view LevelWordUpper(Level level) {
  switch (level) {
    case Level::Panic: return "PANIC";
    case Level::Fatal: return "FATAL";
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARNING";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "UNKNOWN";
}

}  // namespace mirebeck::logger
