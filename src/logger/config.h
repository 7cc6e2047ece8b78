// Config: the "log" section of the configuration file.
#pragma once

#include <chrono>
#include <string>

#include "utils/duration.h"

namespace mirebeck::logger {

struct Config {
  std::string Level = "debug";
  std::string LogPath = "/var/log/korri-exporter/mirebeck.log";
  std::string MaxSize = "10MB";
  utils::Duration MaxAge = std::chrono::hours(168);
};

}  // namespace mirebeck::logger
