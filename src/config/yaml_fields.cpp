/*
 * Decodes YAML mappings into typed fields and gathers type errors instead of stopping at the
 * first. LoadFirstDocument turns text into a node, which YamlFields wraps; its scalar readers
 * leave a field alone when the key is absent, empty or zero it on null, and record a problem on a
 * wrong type. Problems of a nested mapping must be merged into the parent before Problems joins
 * them into one error.
 */
#include "config/yaml_fields.h"

#include <yaml-cpp/eventhandler.h>

#include <algorithm>
#include <sstream>

#include <fmt/format.h>

#include "utils/quote.h"

namespace mirebeck::config {

namespace {

// Only asks whether the stream holds a document at all.
class DocumentSeen : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}
};

Error SyntaxError(const YAML::Exception& e) {
  if (e.mark.is_null()) return Error::New(fmt::format("yaml: {}", e.msg));
  // yaml-cpp counts lines from zero; messages count from one.
  return Error::New(fmt::format("yaml: line {}: {}", e.mark.line + 1, e.msg));
}

std::string KindName(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Sequence: return "a sequence";
    case YAML::NodeType::Map: return "a mapping";
    case YAML::NodeType::Scalar: return utils::Quote(n.Scalar());
    default: return "a value";
  }
}

// A scalar written in quotes is text, whatever it looks like.
bool Quoted(const YAML::Node& n) {
  // yaml-cpp tags an untagged scalar "!" when it is quoted and "?" when it is plain.
  return n.Tag() == "!";
}

}  // namespace

Result<std::optional<YAML::Node>> LoadFirstDocument(const std::string& text) {
  try {
    std::istringstream probe(text);
    YAML::Parser parser(probe);
    DocumentSeen seen;
    // YAML::Load returns a null node for text without a document as well as for an explicit null,
    // so this first pass tells them apart. Load then parses the text again and reads only its
    // first document.
    if (!parser.HandleNextDocument(seen)) return std::optional<YAML::Node>();
    return std::optional<YAML::Node>(YAML::Load(text));
  } catch (const YAML::Exception& e) {
    return SyntaxError(e);
  } catch (const std::exception& e) {
    return Error::New(fmt::format("yaml: {}", e.what()));
  }
}

YamlFields::YamlFields(const YAML::Node& map, std::string what) : map_(map) {
  isMap_ = map.IsMap();
  // A null document counts as an empty mapping: no problem, and the readers leave their fields
  // alone.
  if (!isMap_ && !map.IsNull()) problem(map, fmt::format("cannot decode {} into {}", KindName(map), what));
}

void YamlFields::problem(const YAML::Node& node, const std::string& text) {
  const YAML::Mark m = node.Mark();
  if (m.is_null()) {
    problems_.emplace_back(0, text);
  } else {
    problems_.emplace_back(m.line + 1, fmt::format("line {}: {}", m.line + 1, text));
  }
}

void YamlFields::Text(const char* key, std::string& field) {
  if (!isMap_) return;
  const YAML::Node n = get(key);
  if (!n.IsDefined()) return;
  if (n.IsNull()) {
    field.clear();
  } else if (n.IsScalar()) {
    field = n.Scalar();
  } else {
    problem(n, fmt::format("cannot decode {} into {} (a text)", KindName(n), key));
  }
}

void YamlFields::Integer(const char* key, std::int64_t& field) {
  if (!isMap_) return;
  const YAML::Node n = get(key);
  if (!n.IsDefined()) return;
  if (n.IsNull()) {
    field = 0;
    return;
  }
  std::int64_t v = 0;
  // decode fills v, so a failed conversion leaves field as it was. A plain 5 is stored; a quoted
  // "5" is a problem.
  if (n.IsScalar() && !Quoted(n) && YAML::convert<std::int64_t>::decode(n, v)) {
    field = v;
    return;
  }
  problem(n, fmt::format("cannot decode {} into {} (an integer)", KindName(n), key));
}

void YamlFields::Bool(const char* key, bool& field) {
  if (!isMap_) return;
  const YAML::Node n = get(key);
  if (!n.IsDefined()) return;
  if (n.IsNull()) {
    field = false;
    return;
  }
  bool v = false;
  if (n.IsScalar() && !Quoted(n) && YAML::convert<bool>::decode(n, v)) {
    field = v;
    return;
  }
  problem(n, fmt::format("cannot decode {} into {} (a truth value)", KindName(n), key));
}

void YamlFields::Duration(const char* key, utils::Duration& field) {
  if (!isMap_) return;
  const YAML::Node n = get(key);
  if (!n.IsDefined()) return;
  if (n.IsNull()) {
    field = utils::Duration(0);
    return;
  }
  if (n.IsScalar()) {
    std::int64_t nanos = 0;
    // A plain integer becomes the raw count of the duration; a quoted one skips this and goes to
    // ParseDuration.
    if (!Quoted(n) && YAML::convert<std::int64_t>::decode(n, nanos)) {
      field = utils::Duration(nanos);
      return;
    }
    if (auto d = utils::ParseDuration(n.Scalar()); d.ok()) {
      field = *d;
      return;
    }
  }
  problem(n, fmt::format("cannot decode {} into {} (a duration)", KindName(n), key));
}

// An absent key, a null and a wrong type all return nullopt; isNull is true only for the null, and
// only the wrong type records a problem. isNull must point to a bool.
std::optional<YAML::Node> YamlFields::Map(const char* key, bool* isNull) {
  *isNull = false;
  if (!isMap_) return std::nullopt;
  const YAML::Node n = get(key);
  if (!n.IsDefined()) return std::nullopt;
  if (n.IsNull()) {
    *isNull = true;
    return std::nullopt;
  }
  if (!n.IsMap()) {
    problem(n, fmt::format("cannot decode {} into {} (a mapping)", KindName(n), key));
    return std::nullopt;
  }
  return n;
}

void YamlFields::Merge(const YamlFields& nested) {
  problems_.insert(problems_.end(), nested.problems_.begin(), nested.problems_.end());
}

Status YamlFields::Problems() const {
  if (problems_.empty()) return Status::Ok();
  auto sorted = problems_;
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string text = "yaml: ";
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (i > 0) text += "; ";
    text += sorted[i].second;
  }
  return Error::New(std::move(text));
}

}  // namespace mirebeck::config
