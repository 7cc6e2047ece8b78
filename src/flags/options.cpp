/*
 * Holds the table of command-line options and answers lookups in it. The table is constant and
 * lives as long as the process, so the span from Options and the pointers from FindLong and
 * FindShort stay valid and need no lock. Both finders scan from the top and return the first
 * match, which is why names and short letters must be unique. The default texts here only
 * describe: the values in force when an option is absent are the initialisers of Values, so a
 * default changed in one place must be changed in the other.
 */
#include "flags/options.h"

#include <fmt/format.h>

namespace mirebeck::flags {

namespace {

constexpr Option kOptions[] = {
    {"help", 'h', Kind::Switch, "", "", "Show context-sensitive help (also try --help-long and --help-man).", false,
     false},
    {"config", 'c', Kind::Text, "FILE", "/etc/korri-exporter/mirebeck.yaml", "Configuration file", false, false},
    {"scrape_uri", 's', Kind::Text, "URI", "", "Scrape URI", false, false},
    {"insecure", 0, Kind::Switch, "", "", "Ignore server certificate if using https, Default: false.", false, false},
    {"rate_limit_interval", 0, Kind::Duration, "DURATION", "1s", "rate limit interval", false, false},
    {"rate_limit_size", 0, Kind::Integer, "NUMBER", "100", "rate limit size", false, false},
    {"use_ratelimit", 0, Kind::Switch, "", "", "use rate limit", false, false},
    {"web.config.file", 0, Kind::Text, "PATH", "", "Path to configuration file that can enable TLS or authentication.",
     false, false},
    {"path.procfs", 0, Kind::Text, "DIR", "/proc", "procfs mountpoint.", false, false},
    {"collector.sysctl.include", 0, Kind::Text, "SYSCTL", "", "Select sysctl metrics to include", true, false},
    {"collector.sysctl.include-info", 0, Kind::Text, "SYSCTL", "", "Select sysctl metrics to include as info metrics",
     true, false},
    {"collector.textfile.directory", 0, Kind::Text, "DIR", "",
     "Directory to read text files with metrics from, supports glob matching. (repeatable)", true, false},
    {"version", 0, Kind::Switch, "", "", "Show application version.", false, true},
    {"help-long", 0, Kind::Switch, "", "", "Generate long help.", false, true},
    {"help-man", 0, Kind::Switch, "", "", "Generate a man page.", false, true},
    {"completion-bash", 0, Kind::Switch, "", "", "Output possible completions for the given args.", false, true},
    {"completion-script-bash", 0, Kind::Switch, "", "", "Generate completion script for bash.", false, true},
    {"completion-script-zsh", 0, Kind::Switch, "", "", "Generate completion script for ZSH.", false, true},
};

}  // namespace

std::span<const Option> Options() {
  return kOptions;
}

std::string OptionHelp(const Option& o) {
  // An empty default adds no note; rate_limit_size gives "rate limit size (default: 100)".
  if (o.defaultText.empty()) return std::string(o.help);
  return fmt::format("{} (default: {})", o.help, o.defaultText);
}

const Option* FindLong(std::string_view name) {
  for (const Option& o : kOptions) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

const Option* FindShort(char letter) {
  // Zero marks an option without a short letter, so without this test a zero would match the first
  // such row, insecure.
  if (letter == 0) return nullptr;
  for (const Option& o : kOptions) {
    if (o.shortName == letter) return &o;
  }
  return nullptr;
}

}  // namespace mirebeck::flags
