// Desc: the immutable descriptor of a metric family member.
//
// A descriptor holds the fully qualified name, the help text, the variable
// label names (in order) and the constant label pairs (kept sorted by name).
// Descriptors are shared (DescPtr) between the metrics built from them and are
// safe to read from several threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/result.h"

namespace mirebeck::prom {

struct LabelPair {
  std::string name;
  std::string value;
  friend bool operator==(const LabelPair&, const LabelPair&) = default;
};

// One label of a descriptor in label-name order: either the constant pair at
// `index` of ConstLabels() or the variable label at `index` of VariableLabels().
struct LabelSlot {
  std::uint32_t index = 0;
  bool isConst = false;
  // The name is a classic label name ([a-zA-Z_][a-zA-Z0-9_]*), written bare
  // under every escaping scheme.
  bool classic = false;
};

class Desc;
using DescPtr = std::shared_ptr<const Desc>;

class Desc {
 public:
  // Builds a descriptor after checking, in this order: the name is non-empty
  // valid UTF-8 ("%q is not a valid metric name"); every label name is
  // non-empty valid UTF-8 and does not begin with "__" ("%q is not a valid
  // label name for metric %q"); every constant label value is valid UTF-8
  // ("label value %q is not valid UTF-8"); no label name is used twice.
  static Result<DescPtr> New(std::string fqName, std::string help, std::vector<std::string> variableLabels,
                             std::vector<LabelPair> constLabels = {});

  const std::string& FqName() const { return fqName_; }
  const std::string& Help() const { return help_; }
  const std::vector<std::string>& VariableLabels() const { return variableLabels_; }
  // Sorted by label name.
  const std::vector<LabelPair>& ConstLabels() const { return constLabels_; }

  // Constant and variable labels merged, sorted by label name: the order in
  // which a metric's label pairs are compared and written.
  const std::vector<LabelSlot>& SortedLabels() const { return sorted_; }
  std::string_view LabelName(const LabelSlot& slot) const {
    return slot.isConst ? std::string_view(constLabels_[slot.index].name)
                        : std::string_view(variableLabels_[slot.index]);
  }
  // The name is a classic metric name ([a-zA-Z_:][a-zA-Z0-9_:]*).
  bool ClassicName() const { return classicName_; }
  // Every label name is a classic label name, written as it is under every
  // escaping scheme.
  bool ClassicLabelNames() const { return classicLabelNames_; }
  // std::hash of the name, computed once: gatherings group by name.
  std::size_t NameHash() const { return nameHash_; }

  // The naming-rule error of a descriptor that was built without New(), as
  // New() would have reported it; null for a sound descriptor. The metrics
  // registry refuses metrics whose descriptor has one.
  const Error* Invalid() const { return invalid_ ? &*invalid_ : nullptr; }

  // A readable form for messages and keys:
  // Desc{fqName: "x", help: "h", constLabels: {a="b"}, variableLabels: {c}}
  std::string String() const;

  // Use New(); public only for std::make_shared. Sorts the constant labels.
  Desc(std::string fqName, std::string help, std::vector<std::string> variableLabels,
       std::vector<LabelPair> constLabels);

 private:
  std::string fqName_;
  std::string help_;
  std::vector<std::string> variableLabels_;
  std::vector<LabelPair> constLabels_;
  std::vector<LabelSlot> sorted_;
  std::optional<Error> invalid_;
  std::size_t nameHash_ = 0;
  bool classicName_ = false;
  bool classicLabelNames_ = true;
};

// namespace_subsystem_name, leaving out empty parts; "" when name is empty.
std::string BuildFQName(std::string_view ns, std::string_view subsystem, std::string_view name);

}  // namespace mirebeck::prom
