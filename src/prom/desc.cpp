/*
 * Builds metric descriptors: a metric name, a help text and two kinds of label names, constant
 * ones with values and variable ones without. The constructor merges both kinds into one
 * name-ordered list of slots, works out the name hash and the classic-name flags, and records the
 * first broken naming rule instead of throwing. Desc::New is the way to get a checked descriptor,
 * since it turns that recorded error into a failed result.
 */
#include "prom/desc.h"

#include <algorithm>
#include <functional>

#include <fmt/format.h>

#include "prom/escape.h"
#include "utils/quote.h"
#include "utils/utf8.h"

namespace mirebeck::prom {

namespace {

// One leading underscore is accepted, two are not.
bool badLabelName(std::string_view name) {
  return name.empty() || !utils::IsValidUtf8(name) || name.substr(0, 2) == "__";
}

// The naming rules, in the order New() reports them.
std::optional<Error> checkNames(const std::string& fqName, const std::vector<std::string>& variableLabels,
                                const std::vector<LabelPair>& constLabels) {
  // A name that is not classic still passes here; the constructor only records that in a flag.
  if (fqName.empty() || !utils::IsValidUtf8(fqName)) {
    return Error::New(fmt::format("{} is not a valid metric name", utils::Quote(fqName)));
  }
  for (const auto& p : constLabels) {
    if (badLabelName(p.name)) {
      return Error::New(
          fmt::format("{} is not a valid label name for metric {}", utils::Quote(p.name), utils::Quote(fqName)));
    }
  }
  for (const auto& n : variableLabels) {
    if (badLabelName(n)) {
      return Error::New(
          fmt::format("{} is not a valid label name for metric {}", utils::Quote(n), utils::Quote(fqName)));
    }
  }
  for (const auto& p : constLabels) {
    if (!utils::IsValidUtf8(p.value)) {
      return Error::New(fmt::format("label value {} is not valid UTF-8", utils::Quote(p.value)));
    }
  }
  return std::nullopt;
}

// Also the error for two variable labels of one name, since the check runs over the merged list.
Error duplicateLabels(const std::string& fqName) {
  return Error::New(
      fmt::format("duplicate label names in constant and variable labels for metric {}", utils::Quote(fqName)));
}

}  // namespace

Desc::Desc(std::string fqName, std::string help, std::vector<std::string> variableLabels,
           std::vector<LabelPair> constLabels)
    : fqName_(std::move(fqName)),
      help_(std::move(help)),
      variableLabels_(std::move(variableLabels)),
      constLabels_(std::move(constLabels)) {
  // Must come before the slots are made, because they refer to constant labels by index. The
  // variable labels keep the caller's order, which SampleBlockBuilder relies on when it passes
  // label values in that same order.
  std::stable_sort(constLabels_.begin(), constLabels_.end(),
                   [](const LabelPair& a, const LabelPair& b) { return a.name < b.name; });
  sorted_.reserve(constLabels_.size() + variableLabels_.size());
  for (std::size_t i = 0; i < constLabels_.size(); ++i) {
    sorted_.push_back({static_cast<std::uint32_t>(i), true, IsClassicLabelName(constLabels_[i].name)});
  }
  for (std::size_t i = 0; i < variableLabels_.size(); ++i) {
    sorted_.push_back({static_cast<std::uint32_t>(i), false, IsClassicLabelName(variableLabels_[i])});
  }
  std::stable_sort(sorted_.begin(), sorted_.end(),
                   [this](const LabelSlot& a, const LabelSlot& b) { return LabelName(a) < LabelName(b); });
  classicName_ = IsClassicMetricName(fqName_);
  classicLabelNames_ = std::all_of(sorted_.begin(), sorted_.end(), [](const LabelSlot& s) { return s.classic; });
  nameHash_ = std::hash<std::string_view>{}(fqName_);
  invalid_ = checkNames(fqName_, variableLabels_, constLabels_);
  // Runs only if the names passed, so an earlier error is not replaced. Equal names are neighbours
  // after the sort, so comparing adjacent slots is enough: constant a, b and variable a give a, a,
  // b.
  if (!invalid_) {
    for (std::size_t i = 1; i < sorted_.size(); ++i) {
      if (LabelName(sorted_[i - 1]) == LabelName(sorted_[i])) {
        invalid_ = duplicateLabels(fqName_);
        break;
      }
    }
  }
}

Result<DescPtr> Desc::New(std::string fqName, std::string help, std::vector<std::string> variableLabels,
                          std::vector<LabelPair> constLabels) {
  auto desc = std::make_shared<const Desc>(std::move(fqName), std::move(help), std::move(variableLabels),
                                           std::move(constLabels));
  // The error is copied into the result, as the descriptor holding it goes away on return.
  if (const Error* err = desc->Invalid()) return *err;
  return DescPtr(std::move(desc));
}

// Constant labels appear sorted by name, variable labels in the order they were given.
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
  // Without a name the other parts are ignored, and checkNames rejects the empty result.
  if (name.empty()) return "";
  std::string out;
  for (std::string_view part : {ns, subsystem, name}) {
    if (part.empty()) continue;
    // The separator goes in only after earlier text, so skipped parts leave no stray underscore:
    // "node", "", "up" gives node_up.
    if (!out.empty()) out.push_back('_');
    out.append(part);
  }
  return out;
}

}  // namespace mirebeck::prom
