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

// "_" and the program name with every character that is no letter or digit
// replaced by "_": a name the shells accept for a function.
std::string FunctionName(std::string_view program) {
  std::string name = "_";
  for (char c : program) {
    const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    name.push_back(word ? c : '_');
  }
  return name;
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
    out += OptionHelp(o);
    out += '\n';
  }
  return out;
}

std::string BashCompletionScript(std::string_view program) {
  const std::string fn = FunctionName(program) + "_bash_autocomplete";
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

// Loaded by compinit from a folder of fpath, the file is the body of the
// completion function: its first run defines the function and completes at
// once, so the first Tab of a session works. Sourced or evaluated instead,
// it registers the function with compdef.
std::string ZshCompletionScript(std::string_view program) {
  const std::string fn = FunctionName(program);
  return fmt::format(
      "#compdef {program}\n"
      "\n"
      "{fn}() {{\n"
      "  local -a opts\n"
      "  opts=(${{(f)\"$(${{~words[1]}} --completion-bash \"${{(@)words[2,CURRENT]}}\" 2>/dev/null)\"}})\n"
      "  if (( ${{#opts}} )); then\n"
      "    compadd -a opts\n"
      "  else\n"
      "    _files\n"
      "  fi\n"
      "}}\n"
      "\n"
      "if [[ \"${{funcstack[1]}}\" == \"{fn}\" ]]; then\n"
      "  {fn} \"$@\"\n"
      "else\n"
      "  compdef {fn} {program}\n"
      "fi\n",
      fmt::arg("fn", fn), fmt::arg("program", program));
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
