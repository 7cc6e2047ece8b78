/*
 * Unpack goes from path to text to fields, and ParseSettingsYaml writes straight into the caller's
 * Settings. Values already there thus act as defaults, and an error can come back with other keys
 * already applied.
 */
#include "config/settings.h"

#include <fcntl.h>

#include <cerrno>

#include "config/yaml_fields.h"
#include "logger/service_log.h"
#include "utils/file.h"
#include "utils/unique_fd.h"

namespace mirebeck::config {

Status ParseSettingsYaml(const std::string& text, Settings& s) {
  auto doc = LoadFirstDocument(text);
  if (!doc.ok()) return doc.error();
  if (!doc->has_value()) return Error::From(kEOF);
  YamlFields fields(**doc, "the settings");
  fields.Text("scrape_uri", s.ScrapeUri);
  fields.Bool("insecure", s.Insecure);
  return fields.Problems();
}

Status Unpack(const std::string& path, Settings& s) {
  if (!utils::Stat(path).ok()) {
    logger::Errorf("{} file not found", path);
    logger::Debugf("Use default config");
    return Status::Ok();
  }
  utils::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) {
    // errno is captured before the logger runs, since a call in between could overwrite it.
    Error err = Error::FromErrno(errno, "open " + path);
    logger::Errorf("Failed to open config file: {}", err);
    return err;
  }
  auto text = ReadConfigText(fd, path);
  if (!text.ok()) return text.error();
  return ParseSettingsYaml(*text, s);
}

}  // namespace mirebeck::config
