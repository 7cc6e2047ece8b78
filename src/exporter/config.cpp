/*
 * Reads the first YAML document and writes its keys straight into the caller's Config, using one
 * reader for the root mapping and a second for the nested log mapping, whose problems are merged
 * back so that one status reports both.
 */
#include "exporter/config.h"

#include "config/yaml_fields.h"

namespace mirebeck::exporter {

Status ParseConfigYaml(const std::string& text, Config& cfg) {
  auto doc = config::LoadFirstDocument(text);
  if (!doc.ok()) return doc.error();
  if (!doc->has_value()) return Status::Ok();

  config::YamlFields root(**doc, "the configuration");
  bool logIsNull = false;
  // An absent log, or one that is not a mapping, skips both branches and keeps cfg.Logging.
  if (auto log = root.Map("log", &logIsNull)) {
    config::YamlFields fields(*log, "log");
    fields.Text("level", cfg.Logging.Level);
    fields.Text("log_path", cfg.Logging.LogPath);
    fields.Text("max_size", cfg.Logging.MaxSize);
    fields.Duration("max_age", cfg.Logging.MaxAge);
    root.Merge(fields);
  } else if (logIsNull) {
    // "log:" with nothing after it empties every log setting.
    cfg.Logging = logger::Config{"", "", "", utils::Duration(0)};
  }
  root.Text("address", cfg.Address);
  root.Integer("port", cfg.Port);
  root.Text("metricsPath", cfg.MetricsPath);
  return root.Problems();
}

}  // namespace mirebeck::exporter
