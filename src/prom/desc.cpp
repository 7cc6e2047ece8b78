#include "prom/desc.h"

#include <algorithm>

#include <fmt/format.h>

#include "utils/quote.h"
#include "utils/utf8.h"

namespace mirebeck::prom {

Desc::Desc(std::string fqName, std::string help, std::vector<std::string> variableLabels,
           std::vector<LabelPair> constLabels)
    : fqName_(std::move(fqName)),
      help_(std::move(help)),
      variableLabels_(std::move(variableLabels)),
      constLabels_(std::move(constLabels)) {}

Result<DescPtr> Desc::New(std::string fqName, std::string help, std::vector<std::string> variableLabels,
                          std::vector<LabelPair> constLabels) {
  if (fqName.empty() || !utils::IsValidUtf8(fqName)) {
    return Error::New(fmt::format("{} is not a valid metric name", utils::Quote(fqName)));
  }
  auto badLabel = [&](const std::string& name) {
    return name.empty() || !utils::IsValidUtf8(name) || name.rfind("__", 0) == 0;
  };
  for (const auto& p : constLabels) {
    if (badLabel(p.name)) {
      return Error::New(fmt::format("{} is not a valid label name for metric {}", utils::Quote(p.name),
                                    utils::Quote(fqName)));
    }
  }
  for (const auto& n : variableLabels) {
    if (badLabel(n)) {
      return Error::New(
          fmt::format("{} is not a valid label name for metric {}", utils::Quote(n), utils::Quote(fqName)));
    }
  }
  for (const auto& p : constLabels) {
    if (!utils::IsValidUtf8(p.value)) {
      return Error::New(fmt::format("label value {} is not valid UTF-8", utils::Quote(p.value)));
    }
  }
  std::sort(constLabels.begin(), constLabels.end(),
            [](const LabelPair& a, const LabelPair& b) { return a.name < b.name; });
  std::vector<std::string> all;
  for (const auto& p : constLabels) all.push_back(p.name);
  for (const auto& n : variableLabels) all.push_back(n);
  std::sort(all.begin(), all.end());
  if (std::adjacent_find(all.begin(), all.end()) != all.end()) {
    return Error::New(fmt::format("duplicate label names in constant and variable labels for metric {}",
                                  utils::Quote(fqName)));
  }
  return std::make_shared<const Desc>(std::move(fqName), std::move(help), std::move(variableLabels),
                                      std::move(constLabels));
}

std::string Desc::String() const {
  std::string out = "Desc{fqName: ";
  out += utils::Quote(fqName_);
  out += ", help: ";
  out += utils::Quote(help_);
  out += ", constLabels: {";
  for (std::size_t i = 0; i < constLabels_.size(); ++i) {
    if (i > 0) out += ",";
    out += constLabels_[i].name;
    out += "=";
    out += utils::Quote(constLabels_[i].value);
  }
  out += "}, variableLabels: {";
  for (std::size_t i = 0; i < variableLabels_.size(); ++i) {
    if (i > 0) out += ",";
    out += variableLabels_[i];
  }
  out += "}}";
  return out;
}

std::string BuildFQName(std::string_view ns, std::string_view subsystem, std::string_view name) {
  if (name.empty()) return "";
  std::string out;
  for (std::string_view part : {ns, subsystem, name}) {
    if (part.empty()) continue;
    if (!out.empty()) out.push_back('_');
    out.append(part);
  }
  return out;
}

}  // namespace mirebeck::prom
