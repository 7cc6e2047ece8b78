// The option table of the command line: names, value kinds, defaults and
// help texts, shared by the parser, the usage text and shell completion.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace mirebeck::flags {

enum class Kind {
  Switch,    // no value; --name turns it on, --no-name off
  Text,      // any text
  Duration,  // 1s, 500ms, 1m30s
  Integer,   // a decimal number cut toward zero: 2.9 gives 2
};

struct Option {
  std::string_view name;  // long name, without dashes
  char shortName;         // 0 when there is none
  Kind kind;
  std::string_view placeholder;  // shown after "=" in the usage text
  std::string_view defaultText;  // shown in the usage text; empty for none
  std::string_view help;
  bool repeatable;
  bool hidden;  // built-ins left out of the usage text
};

// Every option, visible ones in the order of the usage text, hidden
// built-ins last.
std::span<const Option> Options();

// The help text with the default, as the usage text and the man page show
// it: "Configuration file (default: /etc/korri-exporter/mirebeck.yaml)".
std::string OptionHelp(const Option& o);

// The option with this long name or short letter, or null.
const Option* FindLong(std::string_view name);
const Option* FindShort(char letter);

}  // namespace mirebeck::flags
