#include "config/settings.h"

#include <yaml-cpp/yaml.h>

#include "logger/service_log.h"
#include "utils/file.h"

namespace mirebeck::config {

Status Unpack(const std::string& path, Settings& s) {
  if (!utils::Stat(path).ok()) {
    logger::Errorf("{} file not found", path);
    logger::Debugf("Use default config");
    return Status::Ok();
  }
  auto text = utils::ReadFile(path, {.maxBytes = 16 << 20});
  if (!text.ok()) {
    logger::Errorf("Failed to open config file: {}", text.error());
    return text.error();
  }
  YAML::Node root;
  try {
    root = YAML::Load(*text);
  } catch (const YAML::Exception& e) {
    return Error::New(std::string("yaml: ") + e.what());
  }
  if (!root.IsDefined() || root.IsNull()) return Error::New("EOF");
  if (!root.IsMap()) return Error::New("yaml: cannot unmarshal document into settings");
  try {
    if (root["scrape_uri"]) s.ScrapeUri = root["scrape_uri"].as<std::string>();
    if (root["insecure"]) s.Insecure = root["insecure"].as<bool>();
  } catch (const YAML::Exception& e) {
    return Error::New(std::string("yaml: ") + e.what());
  }
  return Status::Ok();
}

}  // namespace mirebeck::config
