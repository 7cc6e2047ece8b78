/*
 * Checks how ParseConfigYaml lays a YAML text over a Config that already holds the built-in
 * values. One table drives most of it: each case starts two default records, parses into one,
 * edits the other into the expected result, and compares fields before looking at the status. The
 * cases show that a value of the wrong type leaves its own field alone while the others are still
 * taken, whereas a syntax error changes nothing.
 */
#include <gtest/gtest.h>

#include "exporter/config.h"

namespace mirebeck::exporter {
namespace {

using std::chrono::hours;

TEST(CommonConfigTest, DefaultsMatchTheBuiltInValues) {
  const Config c;
  EXPECT_EQ(c.Logging.Level, "debug");
  EXPECT_EQ(c.Logging.LogPath, "/var/log/korri-exporter/mirebeck.log");
  EXPECT_EQ(c.Logging.MaxSize, "10MB");
  // The count is in nanoseconds: 7 days of 86400 seconds are 604800 seconds, times 1,000,000,000.
  EXPECT_EQ(c.Logging.MaxAge.count(), 604800000000000);
  EXPECT_EQ(c.Address, "0.0.0.0");
  EXPECT_EQ(c.Port, 9126);
  EXPECT_EQ(c.MetricsPath, "/metrics");
}

TEST(CommonConfigTest, LaidOverTheDefaults) {
  struct Case {
    const char* name;
    std::string yaml;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*want)(Config&);  // turns the defaults into the expected record
    const char* error;      // null for none; "*" for any
  };
  // Plain and quoted scalars differ: max_age 1000 is a count of nanoseconds, but '5' in quotes
  // must parse as a duration and fails for lack of a unit. Several problems are joined with "; "
  // in one message, each with its own line.
  const Case cases[] = {
      {"port only", "port: 9200\n", [](Config& c) { c.Port = 9200; }, nullptr},
      {"every key",
       "log:\n  level: info\n  log_path: /tmp/m.log\n  max_size: 1MiB\n  max_age: 1h30m\n"
       "address: 127.0.0.1\nport: 1\nmetricsPath: /m\nscrape_uri: http://x/\ninsecure: true\n",
       [](Config& c) {
         // The text 1h30m is 60 + 30 = 90 minutes; 1MiB stays text, as sizes are not interpreted
         // at this stage.
         c.Logging = {"info", "/tmp/m.log", "1MiB", std::chrono::minutes(90)};
         c.Address = "127.0.0.1";
         c.Port = 1;
         c.MetricsPath = "/m";
       },
       nullptr},
      {"part of log", "log:\n  level: warn\n", [](Config& c) { c.Logging.Level = "warn"; }, nullptr},
      {"age as nanoseconds", "log:\n  max_age: 1000\n",
       [](Config& c) { c.Logging.MaxAge = std::chrono::microseconds(1); }, nullptr},
      {"empty log empties all four", "log:\nport: 2\n",
       [](Config& c) {
         // A null log section sets its four fields to their zero values, in contrast to "part of
         // log", where the keys left out keep their defaults.
         c.Logging = {"", "", "", utils::Duration(0)};
         c.Port = 2;
       },
       nullptr},
      {"unknown keys ignored", "extra: {a: [1, 2]}\nlog:\n  other: 1\n", [](Config&) {}, nullptr},
      {"empty text", "", [](Config&) {}, nullptr},
      {"only comments", "# port: 1\n", [](Config&) {}, nullptr},
      {"syntax error changes nothing", "port: 9200\naddress: [\n", [](Config&) {}, "*"},
      {"wrong port type keeps only the port", "port: high\naddress: 10.0.0.1\n",
       [](Config& c) { c.Address = "10.0.0.1"; }, "yaml: line 1: cannot decode \"high\" into port (an integer)"},
      {"fraction is no port", "port: 1.5\n", [](Config&) {},
       "yaml: line 1: cannot decode \"1.5\" into port (an integer)"},
      {"quoted number is no port", "port: '9200'\n", [](Config&) {},
       "yaml: line 1: cannot decode \"9200\" into port (an integer)"},
      {"bad age keeps the age", "log:\n  max_age: soon\n  level: info\n", [](Config& c) { c.Logging.Level = "info"; },
       "yaml: line 2: cannot decode \"soon\" into max_age (a duration)"},
      {"quoted plain number is no duration", "log:\n  max_age: '5'\n", [](Config&) {},
       "yaml: line 2: cannot decode \"5\" into max_age (a duration)"},
      {"log not a mapping", "log: text\nport: 3\n", [](Config& c) { c.Port = 3; },
       "yaml: line 1: cannot decode \"text\" into log (a mapping)"},
      {"two problems", "port: x\nlog:\n  max_age: y\n", [](Config&) {},
       "yaml: line 1: cannot decode \"x\" into port (an integer); line 3: cannot decode \"y\" into max_age (a "
       "duration)"},
      {"document not a mapping", "just text\n", [](Config&) {},
       "yaml: line 1: cannot decode \"just text\" into the configuration"},
      {"number into text", "address: 10\nlog:\n  max_size: 100\n",
       [](Config& c) {
         // Text fields accept a plain number and keep its spelling, while port refuses a quoted
         // one.
         c.Address = "10";
         c.Logging.MaxSize = "100";
       },
       nullptr},
  };
  for (const Case& c : cases) {
    Config got;
    // Starting from the defaults means a case states only what should differ, so any other field
    // that moves fails the comparison.
    Config want;
    c.want(want);
    Status st = ParseConfigYaml(c.yaml, got);
    // Compared before the status, so that cases with an error also prove which fields were kept.
    EXPECT_EQ(got.Logging.Level, want.Logging.Level) << c.name;
    EXPECT_EQ(got.Logging.LogPath, want.Logging.LogPath) << c.name;
    EXPECT_EQ(got.Logging.MaxSize, want.Logging.MaxSize) << c.name;
    EXPECT_EQ(got.Logging.MaxAge, want.Logging.MaxAge) << c.name;
    EXPECT_EQ(got.Address, want.Address) << c.name;
    EXPECT_EQ(got.Port, want.Port) << c.name;
    EXPECT_EQ(got.MetricsPath, want.MetricsPath) << c.name;
    if (c.error == nullptr) {
      EXPECT_TRUE(st.ok()) << c.name << ": " << st.error().Message();
    } else {
      // Must be an ASSERT, since the message is read next and exists only on failure.
      ASSERT_FALSE(st.ok()) << c.name;
      // "*" is for syntax errors, whose wording comes from the YAML parser.
      if (std::string_view(c.error) != "*") {
        EXPECT_EQ(st.error().Message(), c.error) << c.name;
      }
    }
  }
}

// 100000 open brackets would exhaust the stack of a parser that recurses without a limit. The text
// must come back as an ordinary error, with the port still at its default.
TEST(CommonConfigTest, DeepNestingIsAnErrorNotACrash) {
  Config c;
  EXPECT_FALSE(ParseConfigYaml(std::string(100000, '['), c).ok());
  EXPECT_EQ(c.Port, 9126);
}

}  // namespace
}  // namespace mirebeck::exporter
