/*
 * Turns template text into a tree of nodes and renders that tree against TemplateData. Parse walks
 * the text once, keeping open ranges on a stack, and returns either a finished template or the
 * first problem with its line. Rendering walks the nodes in order, appends to the caller's string
 * and recurses into a range's body for each record. Names are looked up only while rendering, so a
 * template that parses can still fail then.
 */
#include "server/landing_page_template.h"

#include <algorithm>

#include "utils/quote.h"

namespace mirebeck::server {

namespace {

constexpr std::string_view kOpen = "{{";
constexpr std::string_view kClose = "}}";

std::string_view TrimSpaces(std::string_view s) {
  const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

bool IsIdentifier(std::string_view s) {
  if (s.empty() || (s.front() >= '0' && s.front() <= '9')) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// ".Name" -> "Name"; anything else -> "".
std::string_view FieldName(std::string_view s) {
  // A lone "." is too short to name anything. A nested name such as ".A.B" also ends up empty,
  // because IsIdentifier refuses the second dot.
  if (s.size() < 2 || s.front() != '.') return {};
  s.remove_prefix(1);
  return IsIdentifier(s) ? s : std::string_view{};
}

int CountLines(std::string_view s) {
  return static_cast<int>(std::count(s.begin(), s.end(), '\n'));
}

}  // namespace

Result<PageTemplate> PageTemplate::Parse(std::string name, std::string_view text) {
  // Holds `name` by reference, so `name` must not be moved away before the last possible failure;
  // the final return is the first place that moves it.
  const auto fail = [&name](int line, std::string_view problem) {
    return Error::New(fmt::format("template: {}:{}: {}", name, line, problem));
  };
  // The open ranges, innermost last; the bottom entry is the whole template.
  std::vector<Node> stack(1);
  int line = 1;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t open = rest.find(kOpen);
    // When no "{{" is left, `open` is npos and substr takes the whole remainder, so trailing text
    // is stored before the loop breaks.
    const std::string_view plain = rest.substr(0, open);
    if (!plain.empty()) {
      stack.back().body.push_back(Node{Node::Kind::Text, std::string(plain), line, {}});
      line += CountLines(plain);
    }
    if (open == std::string_view::npos) break;
    rest.remove_prefix(open + kOpen.size());
    const std::size_t close = rest.find(kClose);
    if (close == std::string_view::npos) return fail(line, "unclosed action");
    const std::string_view raw = rest.substr(0, close);
    const std::string_view action = TrimSpaces(raw);
    const int actionLine = line;
    line += CountLines(raw);
    rest.remove_prefix(close + kClose.size());

    if (action == "end") {
      if (stack.size() == 1) return fail(actionLine, "unexpected {{end}}");
      // Moved out before pop_back destroys the slot, then attached to the enclosing range, or to
      // the top level.
      Node done = std::move(stack.back());
      stack.pop_back();
      stack.back().body.push_back(std::move(done));
      continue;
    }
    // "range .Items" leaves ".Items" from offset 6 and stores "Items". A bare "range" fails this
    // test and is reported below as an unknown action.
    if (action.substr(0, 6) == "range " || action.substr(0, 6) == "range\t") {
      const std::string_view list = FieldName(TrimSpaces(action.substr(6)));
      if (list.empty()) return fail(actionLine, fmt::format("bad range {}", utils::Quote(action)));
      stack.push_back(Node{Node::Kind::Range, std::string(list), actionLine, {}});
      continue;
    }
    const std::string_view field = FieldName(action);
    if (field.empty()) return fail(actionLine, fmt::format("unknown action {}", utils::Quote(action)));
    stack.back().body.push_back(Node{Node::Kind::Field, std::string(field), actionLine, {}});
  }
  if (stack.size() != 1) return fail(line, "unexpected EOF");
  return PageTemplate(std::move(name), std::move(stack.front().body));
}

Status PageTemplate::Execute(const TemplateData& data, std::string& out) const {
  return execute(nodes_, data, out);
}

Status PageTemplate::execute(const std::vector<Node>& nodes, const TemplateData& data, std::string& out) const {
  for (const Node& n : nodes) {
    switch (n.kind) {
      case Node::Kind::Text: out += n.value; break;
      case Node::Kind::Field: {
        const auto it = data.text.find(n.value);
        if (it == data.text.end()) {
          return Error::New(fmt::format("template: {}:{}: executing {}: no text field {}", name_, n.line,
                                        utils::Quote(name_), n.value));
        }
        out += it->second;
        break;
      }
      case Node::Kind::Range: {
        const auto it = data.lists.find(n.value);
        if (it == data.lists.end()) {
          return Error::New(fmt::format("template: {}:{}: executing {}: no list field {}", name_, n.line,
                                        utils::Quote(name_), n.value));
        }
        for (const TemplateData& item : it->second) {
          // The record replaces the outer data entirely, so a field of the page is not found from
          // inside a range.
          if (Status st = execute(n.body, item, out); !st.ok()) return st;
        }
        break;
      }
    }
  }
  return Status::Ok();
}

}  // namespace mirebeck::server
