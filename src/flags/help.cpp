#include "flags/help.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "flags/options.h"

namespace mirebeck::flags {

namespace {

// Help texts start in this column; longer option columns put the help on
// the next line.
constexpr std::size_t kHelpColumn = 34;

std::string OptionColumn(const Option& o) {
  std::string col = o.shortName != 0 ? fmt::format("  -{}, ", o.shortName) : std::string(6, ' ');
  if (o.kind == Kind::Switch && o.name != "help") {
    col += fmt::format("--[no-]{}", o.name);
  } else {
    col += fmt::format("--{}", o.name);
  }
  if (o.kind != Kind::Switch) col += fmt::format("={}", o.placeholder);
  if (o.repeatable) col += " ...";
  return col;
}

std::string HelpWithDefault(const Option& o) {
  if (o.defaultText.empty()) return std::string(o.help);
  return fmt::format("{} (default: {})", o.help, o.defaultText);
}

// Escapes the characters roff would read as requests or escapes.
std::string Roff(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out.push_back(c);
    }
  }
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
  return out;
}

std::string FunctionName(std::string_view program) {
  std::string name = "_";
  for (char c : program) {
    const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    name.push_back(word ? c : '_');
  }
  return name + "_bash_autocomplete";
}

}  // namespace

std::string UsageText(std::string_view program) {
  std::string out =
      fmt::format("usage: {} [<flags>]\n\nA Prometheus metrics exporter for one Linux host.\n\nFlags:\n", program);
  for (const Option& o : Options()) {
    if (o.hidden) continue;
    const std::string col = OptionColumn(o);
    out += col;
    if (col.size() + 2 <= kHelpColumn) {
      out.append(kHelpColumn - col.size(), ' ');
    } else {
      out += '\n';
      out.append(kHelpColumn, ' ');
    }
    out += HelpWithDefault(o);
    out += '\n';
  }
  return out;
}

std::string ManPage(std::string_view program) {
  std::string out;
  out += fmt::format(".TH {} 1 \"\" \"{}\" \"User Commands\"\n", Roff(program), Roff(program));
  out += ".SH \"NAME\"\n";
  out += fmt::format("{} \\- A Prometheus metrics exporter for one Linux host.\n", Roff(program));
  out += ".SH \"SYNOPSIS\"\n";
  out += fmt::format(".TP\n\\fB{} [<flags>]\\fR\n", Roff(program));
  out += ".SH \"DESCRIPTION\"\n";
  out += "Serves the host's metrics to a Prometheus scraper over HTTP.\n";
  out += ".SH \"OPTIONS\"\n";
  for (const Option& o : Options()) {
    if (o.hidden) continue;
    out += ".TP\n\\fB";
    if (o.shortName != 0) out += fmt::format("\\-{}, ", o.shortName);
    out += fmt::format("\\-\\-{}", Roff(o.name));
    if (o.kind != Kind::Switch) out += fmt::format("={}", Roff(o.placeholder));
    out += "\\fR\n";
    out += Roff(HelpWithDefault(o));
    out += '\n';
  }
  return out;
}

std::string BashCompletionScript(std::string_view program) {
  const std::string fn = FunctionName(program);
  return fmt::format(
      "{fn}() {{\n"
      "    local cur opts\n"
      "    COMPREPLY=()\n"
      "    cur=\"${{COMP_WORDS[COMP_CWORD]}}\"\n"
      "    opts=$( \"${{COMP_WORDS[0]}}\" --completion-bash \"${{COMP_WORDS[@]:1:$COMP_CWORD}}\" )\n"
      "    COMPREPLY=( $(compgen -W \"${{opts}}\" -- \"${{cur}}\") )\n"
      "    return 0\n"
      "}}\n"
      "complete -F {fn} -o default {program}\n",
      fmt::arg("fn", fn), fmt::arg("program", program));
}

std::string ZshCompletionScript(std::string_view program) {
  return fmt::format(
      "#compdef {program}\n"
      "autoload -U compinit && compinit\n"
      "autoload -U bashcompinit && bashcompinit\n\n"
      "{script}",
      fmt::arg("program", program), fmt::arg("script", BashCompletionScript(program)));
}

std::vector<std::string> Complete(const std::vector<std::string>& words) {
  const std::string current = words.empty() ? std::string() : words.back();
  std::set<std::string_view> given;
  for (std::size_t i = 0; i + 1 < words.size(); ++i) {
    const std::string_view w = words[i];
    const Option* opt = nullptr;
    if (w.starts_with("--")) {
      const std::size_t eq = w.find('=');
      const std::string_view name = w.substr(2, eq == std::string_view::npos ? eq : eq - 2);
      opt = FindLong(name);
      if (opt == nullptr && name.starts_with("no-")) opt = FindLong(name.substr(3));
      // The option right before the word being completed awaits its value:
      // leave the completion to the shell (file names).
      if (opt != nullptr && i + 2 == words.size() && opt->kind != Kind::Switch && eq == std::string_view::npos) {
        return {};
      }
    } else if (w.size() == 2 && w[0] == '-') {
      opt = FindShort(w[1]);
      if (opt != nullptr && i + 2 == words.size() && opt->kind != Kind::Switch) return {};
    }
    if (opt != nullptr) given.insert(opt->name);
  }
  if (!current.empty() && current[0] != '-') return {};
  std::vector<std::string> out;
  for (const Option& o : Options()) {
    if (o.hidden) continue;
    if (!o.repeatable && given.contains(o.name)) continue;
    std::string candidate = fmt::format("--{}", o.name);
    if (candidate.starts_with(current)) out.push_back(std::move(candidate));
  }
  return out;
}

}  // namespace mirebeck::flags
