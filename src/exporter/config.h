// Config: the common configuration (log settings, listen address and port,
// metrics path), filled from the built-in defaults and the configuration file.
#pragma once

#include <cstdint>
#include <string>

#include "logger/config.h"
#include "utils/result.h"

namespace mirebeck::exporter {

struct Config {
  logger::Config Logging;
  std::string Address = "0.0.0.0";
  std::int64_t Port = 9126;
  std::string MetricsPath = "/metrics";
};

// Lays the first YAML document of the text over cfg: present keys replace
// their field, absent keys keep it, unknown keys are ignored, an empty value
// sets the field's zero value ("log:" alone empties all four log settings).
// max_age is a duration text ("168h") or plain nanoseconds. A syntax error
// leaves cfg unchanged and is returned; a value of the wrong type leaves its
// own field unchanged and is returned after every other key has been applied.
// A text without a document changes nothing and is no error.
Status ParseConfigYaml(const std::string& text, Config& cfg);

}  // namespace mirebeck::exporter
