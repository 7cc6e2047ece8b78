// Headers: an ordered list of HTTP header fields with case-insensitive lookup.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/ascii.h"

namespace mirebeck::http {

class Headers {
 public:
  // The first value of the field, or "" when it is absent.
  std::string_view Get(std::string_view name) const;
  // Every value of the field, in order.
  std::vector<std::string_view> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of the field by one.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);

  const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// Header names match with ASCII letters in either case.
inline bool EqualFold(std::string_view a, std::string_view b) {
  return utils::EqualFoldAscii(a, b);
}

}  // namespace mirebeck::http
