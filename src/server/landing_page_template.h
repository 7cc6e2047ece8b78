// PageTemplate: the small text template the landing page is rendered from.
//
// Two actions exist: {{.Field}} inserts a text field exactly as it is (no
// HTML escaping), and {{range .List}}...{{end}} repeats its body once per
// record of a list, with that record's fields in scope. Spaces inside the
// braces are ignored. Errors read "template: <name>:<line>: <problem>".
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "utils/result.h"

namespace mirebeck::server {

// The values a template is rendered with: text fields and lists of records.
struct TemplateData {
  std::map<std::string, std::string, std::less<>> text;
  std::map<std::string, std::vector<TemplateData>, std::less<>> lists;
};

class PageTemplate {
 public:
  static Result<PageTemplate> Parse(std::string name, std::string_view text);

  // Appends the rendered text to `out`; on error `out` may hold part of it.
  Status Execute(const TemplateData& data, std::string& out) const;

  const std::string& Name() const { return name_; }

  struct Node {
    enum class Kind { Text, Field, Range };
    Kind kind = Kind::Text;
    std::string value;  // the text, or the field or list name
    int line = 1;
    std::vector<Node> body;  // of a range
  };

 private:
  PageTemplate(std::string name, std::vector<Node> nodes) : name_(std::move(name)), nodes_(std::move(nodes)) {}
  Status execute(const std::vector<Node>& nodes, const TemplateData& data, std::string& out) const;

  std::string name_;
  std::vector<Node> nodes_;
};

}  // namespace mirebeck::server
