// Settings: the exporter settings (scrape URI and insecure flag) read from
// the configuration file.
#pragma once

#include <string>

#include "config/config_file.h"
#include "utils/result.h"

namespace mirebeck::config {

struct Settings {
  std::string ScrapeUri;
  bool Insecure = false;
};

// A file without any YAML document (empty, or only comments).
inline const Sentinel kEOF{"EOF"};

// Reads the first YAML document of the file at path into s: present keys
// replace, absent keys stay, unknown keys are ignored, a wrongly typed value
// leaves its own field. A file whose status cannot be read logs "<path> file
// not found" (error) and "Use default config" (debug) and is not an error; a
// file that cannot be opened logs "Failed to open config file: <error>" and
// returns the error; a file without a document returns kEOF.
Status Unpack(const std::string& path, Settings& s);

// The decoding step of Unpack over a text.
Status ParseSettingsYaml(const std::string& text, Settings& s);

}  // namespace mirebeck::config
