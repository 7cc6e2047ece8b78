// Settings: the exporter settings (scrape URI and insecure flag) read from
// the configuration file.
#pragma once

#include <string>

#include "utils/result.h"

namespace mirebeck::config {

struct Settings {
  std::string ScrapeUri;
  bool Insecure = false;
};

// Reads the first YAML document of the file at path into s (present keys
// replace, absent keys stay). A missing file logs "<path> file not found" and
// is not an error; an empty document yields the error "EOF".
Status Unpack(const std::string& path, Settings& s);

}  // namespace mirebeck::config
