#include "config/settings.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "config/yaml_fields.h"
#include "logger/service_log.h"
#include "utils/file.h"
#include "utils/unique_fd.h"

namespace mirebeck::config {

namespace {

Result<std::string> ReadAll(int fd, const std::string& path) {
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno(errno, "read " + path);
    }
    if (n == 0) return out;
    if (out.size() + static_cast<std::size_t>(n) > kMaxConfigBytes) {
      return Error::New(fmt::format("read {}: file larger than {} bytes", path, kMaxConfigBytes));
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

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
    Error err = Error::FromErrno(errno, "open " + path);
    logger::Errorf("Failed to open config file: {}", err);
    return err;
  }
  auto text = ReadAll(fd.Get(), path);
  if (!text.ok()) return text.error();
  return ParseSettingsYaml(*text, s);
}

}  // namespace mirebeck::config
