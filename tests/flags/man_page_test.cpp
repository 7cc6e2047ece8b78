// The man page as --help-man writes it: its sections, every option, and a
// CONFIGURATION section whose keys and defaults are the ones the
// configuration reader really takes.
#include <gtest/gtest.h>

#include <map>
#include <regex>

#include "config/settings.h"
#include "exporter/config.h"
#include "flags/help.h"
#include "flags/options.h"

namespace mirebeck::flags {
namespace {

// The text between ".SH <name>" and the next section.
std::string Section(const std::string& man, const std::string& name) {
  const std::string head = ".SH " + name + "\n";
  const std::size_t start = man.find(head);
  if (start == std::string::npos) return "";
  const std::size_t end = man.find("\n.SH ", start + head.size());
  // The end found is the newline before the next heading, and the + 1 keeps it in the text. For
  // ".SH A\nx\n.SH B\n" the start is 0, the heading takes 6 characters and the end is 7, so 7 + 1
  // - 0 - 6 = 2 characters are returned: "x\n". The last section runs to the end of the page, and
  // a missing one gives an empty string.
  return man.substr(start + head.size(), end == std::string::npos ? std::string::npos : end + 1 - start - head.size());
}

TEST(ManPageTest, HeaderAndSectionsInOrder) {
  // The third argument is a time in seconds since the epoch. 1700000000 falls on 2023-11-14 in
  // UTC, the date expected in the header.
  const std::string man = ManPage("mirebeck", "2.5.0", 1700000000);
  EXPECT_TRUE(man.starts_with(".TH mirebeck 1 \"2023-11-14\" \"mirebeck 2.5.0\" \"User Commands\"\n")) << man;
  std::size_t last = 0;
  for (const char* name : {"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "CONFIGURATION", "FILES", "SIGNALS",
                           "EXIT STATUS", "EXAMPLES", "SEE ALSO"}) {
    const std::size_t at = man.find(std::string(".SH ") + name + "\n");
    ASSERT_NE(at, std::string::npos) << name;
    // Each heading must lie behind the one before it, which fixes the order. Starting from 0 works
    // for NAME too, because the .TH line comes first.
    EXPECT_GT(at, last) << name;
    last = at;
  }
  EXPECT_EQ(Section(man, "NAME"), "mirebeck \\- Prometheus metrics exporter for one Linux host\n");
}

TEST(ManPageTest, ListsEveryOptionWithItsHelpIncludingTheBuiltIns) {
  const std::string options = Section(ManPage("mirebeck", "1.0.0", 0), "OPTIONS");
  for (const Option& o : Options()) {
    std::string name;
    // The page writes a hyphen as "\-", so the name is escaped the same way before the search:
    // "log-x" would become "log\-x".
    for (char c : o.name) name += c == '-' ? std::string("\\-") : std::string(1, c);
    // An option can appear in three forms: with a value after "=", without one and directly
    // followed by the font change, or as a switch with the optional "no" prefix.
    const bool named = options.find("\\-" + name + "=") != std::string::npos ||
                       options.find("\\-" + name + "\\fR") != std::string::npos ||
                       options.find("[no\\-]" + name + "\\fR") != std::string::npos;
    EXPECT_TRUE(named) << o.name;
    // Only the first 12 characters of the help are compared, so a difference further on is not
    // noticed here.
    EXPECT_NE(options.find(std::string(o.help.substr(0, 12))), std::string::npos) << o.name;
  }
  EXPECT_NE(options.find("\\fB\\-c, \\-\\-config=FILE\\fR\n"), std::string::npos) << options;
  EXPECT_NE(options.find("\\fB\\-\\-[no\\-]insecure\\fR\n"), std::string::npos) << options;
  EXPECT_NE(options.find("\\fB\\-\\-collector.textfile.directory=DIR\\fR ...\n"), std::string::npos) << options;
  EXPECT_NE(options.find("\\fB\\-\\-version\\fR\nShow application version.\n"), std::string::npos) << options;
}

// Each key of the CONFIGURATION section, set in a file to a value other
// than its default, changes the setting it names; together they change
// every setting; the defaults shown are the built-in ones.
TEST(ManPageTest, ConfigurationKeysAreTheReadersKeysWithTheirDefaults) {
  const std::string section = Section(ManPage("mirebeck", "1.0.0", 0), "CONFIGURATION");
  // Matches an entry heading whose bold key is followed by its default in parentheses. The first
  // group is the key, the second the default up to the closing parenthesis. An entry laid out
  // differently is not matched and shows up as a wrong count below.
  static const std::regex kKey(R"re(\.TP\n\\fB([A-Za-z_.]+)\\fR \(default: ([^)\n]*)\)\n)re");
  std::map<std::string, std::string> shown;  // key -> default as shown
  for (std::sregex_iterator it(section.begin(), section.end(), kKey), end; it != end; ++it) {
    shown[(*it)[1]] = (*it)[2];
  }
  // A value other than the default for each key, as YAML, and the default as the page writes it.
  const std::map<std::string, std::pair<std::string, std::string>> want = {
      {"log.level", {"info", "debug"}},      {"log.log_path", {"/tmp/x.log", "/var/log/korri\\-exporter/mirebeck.log"}},
      {"log.max_size", {"1MiB", "10MB"}},    {"log.max_age", {"1h", "168h0m0s"}},
      {"address", {"\"[::1]\"", "0.0.0.0"}}, {"port", {"9200", "9126"}},
      {"metricsPath", {"/m", "/metrics"}},   {"scrape_uri", {"http://x/", "empty"}},
      {"insecure", {"true", "false"}},
  };
  // Equal counts, together with the check that each wanted key is shown, mean that the page has no
  // keys beyond those listed here. A new key on the page therefore needs an entry in want.
  ASSERT_EQ(shown.size(), want.size()) << section;

  std::string all;
  for (const auto& [key, value] : want) {
    ASSERT_TRUE(shown.contains(key)) << key << " is not on the page";
    EXPECT_EQ(shown[key], value.second) << key;
    const std::size_t dot = key.find('.');
    // A dotted key becomes a nested one: "log.level" with "info" gives "log:" and, indented below
    // it, "level: info". A key without a dot stays at the top level.
    const std::string yaml = dot == std::string::npos
                                 ? key + ": " + value.first + "\n"
                                 : key.substr(0, dot) + ":\n  " + key.substr(dot + 1) + ": " + value.first + "\n";
    exporter::Config common;
    config::Settings settings;
    // Both readers are given the same text, and each must accept keys that only the other one
    // stores.
    ASSERT_TRUE(exporter::ParseConfigYaml(yaml, common).ok()) << yaml;
    ASSERT_TRUE(config::ParseSettingsYaml(yaml, settings).ok()) << yaml;
    const exporter::Config c0;
    const config::Settings s0;
    // Parsing without an error is not proof that a key is known. Comparing with freshly built
    // defaults catches a key that was accepted but had no effect.
    const bool changed = common.Logging.Level != c0.Logging.Level || common.Logging.LogPath != c0.Logging.LogPath ||
                         common.Logging.MaxSize != c0.Logging.MaxSize || common.Logging.MaxAge != c0.Logging.MaxAge ||
                         common.Address != c0.Address || common.Port != c0.Port ||
                         common.MetricsPath != c0.MetricsPath || settings.ScrapeUri != s0.ScrapeUri ||
                         settings.Insecure != s0.Insecure;
    EXPECT_TRUE(changed) << key << " is not a key the reader takes";
    // Keys under log are left out, because adding them one by one would repeat the "log:" key in a
    // single document.
    if (dot == std::string::npos) all += yaml;
  }
  // Adds the log keys as one block, with the same values as in want. A log key added to want has
  // to be added here by hand as well.
  all += "log:\n  level: info\n  log_path: /tmp/x.log\n  max_size: 1MiB\n  max_age: 1h\n";
  exporter::Config common;
  config::Settings settings;
  ASSERT_TRUE(exporter::ParseConfigYaml(all, common).ok());
  ASSERT_TRUE(config::ParseSettingsYaml(all, settings).ok());
  // Here every setting is compared on its own, so one that no key on the page changes is noticed.
  const exporter::Config c0;
  EXPECT_NE(common.Logging.Level, c0.Logging.Level);
  EXPECT_NE(common.Logging.LogPath, c0.Logging.LogPath);
  EXPECT_NE(common.Logging.MaxSize, c0.Logging.MaxSize);
  EXPECT_NE(common.Logging.MaxAge, c0.Logging.MaxAge);
  // The exact value also shows that the YAML quotes are removed. Without them the leading bracket
  // would start a list.
  EXPECT_EQ(common.Address, "[::1]");
  EXPECT_NE(common.Port, c0.Port);
  EXPECT_NE(common.MetricsPath, c0.MetricsPath);
  EXPECT_NE(settings.ScrapeUri, config::Settings{}.ScrapeUri);
  EXPECT_NE(settings.Insecure, config::Settings{}.Insecure);
}

}  // namespace
}  // namespace mirebeck::flags
