#include "exporter/config.h"

#include <yaml-cpp/yaml.h>

#include <optional>

#include "utils/duration.h"

namespace mirebeck::exporter {

namespace {

// Applies one scalar key; records the first decoding problem in `problem`.
template <class T, class Apply>
void Take(const YAML::Node& map, const char* key, std::optional<Error>& problem, Apply apply) {
  const YAML::Node node = map[key];
  if (!node.IsDefined()) return;
  try {
    if (node.IsNull()) {
      apply(T{});
      return;
    }
    apply(node.as<T>());
  } catch (const YAML::Exception& e) {
    if (!problem) problem = Error::New(fmt::format("yaml: cannot unmarshal {} into {}", key, e.msg));
  }
}

std::optional<utils::Duration> DurationFrom(const YAML::Node& node) {
  if (node.IsNull()) return utils::Duration(0);
  if (!node.IsScalar()) return std::nullopt;
  const std::string text = node.Scalar();
  try {
    return utils::Duration(node.as<std::int64_t>());
  } catch (const YAML::Exception&) {
  }
  auto parsed = utils::ParseDuration(text);
  if (!parsed.ok()) return std::nullopt;
  return *parsed;
}

}  // namespace

Status ParseConfigYaml(const std::string& text, Config& cfg) {
  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    return Error::New(std::string("yaml: ") + e.what());
  }
  if (!root.IsDefined() || root.IsNull()) return Status::Ok();
  if (!root.IsMap()) return Error::New("yaml: cannot unmarshal document into config");

  std::optional<Error> problem;
  Config next = cfg;
  const YAML::Node log = root["log"];
  if (log.IsDefined()) {
    if (log.IsNull()) {
      next.Logging = logger::Config{"", "", "", utils::Duration(0)};
    } else if (log.IsMap()) {
      Take<std::string>(log, "level", problem, [&](std::string v) { next.Logging.Level = std::move(v); });
      Take<std::string>(log, "log_path", problem, [&](std::string v) { next.Logging.LogPath = std::move(v); });
      Take<std::string>(log, "max_size", problem, [&](std::string v) { next.Logging.MaxSize = std::move(v); });
      const YAML::Node age = log["max_age"];
      if (age.IsDefined()) {
        if (auto d = DurationFrom(age)) {
          next.Logging.MaxAge = *d;
        } else if (!problem) {
          problem = Error::New("yaml: cannot unmarshal max_age into a duration");
        }
      }
    } else if (!problem) {
      problem = Error::New("yaml: cannot unmarshal log into the log settings");
    }
  }
  Take<std::string>(root, "address", problem, [&](std::string v) { next.Address = std::move(v); });
  Take<std::int64_t>(root, "port", problem, [&](std::int64_t v) { next.Port = v; });
  Take<std::string>(root, "metricsPath", problem, [&](std::string v) { next.MetricsPath = std::move(v); });
  cfg = std::move(next);
  if (problem) return *problem;
  return Status::Ok();
}

}  // namespace mirebeck::exporter
