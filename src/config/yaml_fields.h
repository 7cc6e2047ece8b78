// Laying a YAML document over a record, key by key: present keys replace
// their field, absent keys leave it, unknown keys are ignored, and a value of
// the wrong type leaves only its own field unchanged.
#pragma once

#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "utils/duration.h"
#include "utils/result.h"

namespace mirebeck::config {

// The first document of the text, or nullopt when there is none (an empty
// text or one with only comments). A syntax error reads
// "yaml: line 2: <reason>".
Result<std::optional<YAML::Node>> LoadFirstDocument(const std::string& text);

// Reads the keys of one mapping into fields. An empty (null) value sets the
// field's zero value. Type problems are collected, not thrown.
class YamlFields {
 public:
  // `what` names the record in the message for a document that is not a
  // mapping ("the configuration").
  YamlFields(const YAML::Node& map, std::string what);

  // False when the node was not a mapping (the problem is recorded).
  bool IsMap() const { return isMap_; }

  // Any scalar, as written.
  void Text(const char* key, std::string& field);
  // A plain integer scalar (not quoted).
  void Integer(const char* key, std::int64_t& field);
  // true/false (also yes/no, on/off), not quoted.
  void Bool(const char* key, bool& field);
  // A duration text ("168h") or a plain integer taken as nanoseconds.
  void Duration(const char* key, utils::Duration& field);
  // The mapping under key, or nullopt when absent, null or not a mapping
  // (the last is recorded as a problem). `isNull` tells the null case.
  std::optional<YAML::Node> Map(const char* key, bool* isNull);

  // Takes over the problems of a nested mapping's reader.
  void Merge(const YamlFields& nested);

  // The collected problems, in the order of their lines, as one error; or
  // none.
  Status Problems() const;

 private:
  void problem(const YAML::Node& node, const std::string& text);
  // A lookup that never adds the key to the mapping.
  YAML::Node get(const char* key) const {
    const YAML::Node& m = map_;
    return m[key];
  }

  YAML::Node map_;
  bool isMap_ = false;
  std::vector<std::pair<int, std::string>> problems_;  // line (0 unknown), text
};

}  // namespace mirebeck::config
