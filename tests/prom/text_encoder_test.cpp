/*
 * Checks the Prometheus text format byte for byte, from metrics to finished text. Most tests pass
 * their metrics to encode, which registers them with a fresh registry, gathers the families and
 * runs EncodeText under the chosen escaping scheme, so grouping and sorting are tested along with
 * the writing. The expected text comes from golden files for a broad mix of metrics and from
 * literals for single rules. No state is shared between tests.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "prom/registry.h"
#include "prom/text_encoder.h"
#include "prom_fixture.h"
#include "utils/file.h"
#include "utils/utf8.h"

namespace mirebeck::prom {
namespace {

using testing::FixedCollector;
using testing::Gauge;
using testing::MustDesc;
using testing::MustMetric;

// A small registry that touches every part of the text format: escaping in
// help texts and label values, special values, sorting, non-classic names,
// summaries and histograms.
std::vector<MetricPtr> fixedMetrics() {
  const double inf = std::numeric_limits<double>::infinity();
  // The help text has a backslash, a newline and quotes. The format escapes the first two in help
  // texts but leaves quotes alone, whereas label values need all three escaped.
  auto bytes = MustDesc("node_example_bytes", "Example help with a \\ backslash\nand \"quotes\"", {"path", "device"});
  auto total = MustDesc("node_example_total", "Events so far.", {});
  auto special = MustDesc("node_special", "", {"v"});
  auto dotted = MustDesc("my.metric", "Non-classic names.", {"a:b", "l.x"}, {{"host", "h"}});
  auto rpc = MustDesc("rpc_seconds", "RPC latency.", {"service"});
  auto size = MustDesc("req_size", "Request size.", {});
  // The order is deliberately not the sorted one: my.metric follows the node_ families,
  // rpc_seconds precedes req_size, and the "nvme0" sample comes after "sda". An encoding without
  // sorting would not match the golden files.
  return {
      Gauge(bytes, 1.5e6, {"C:\\x \"q\"\nz", "sda"}),
      Gauge(bytes, std::nan(""), {"/", "nvme0"}),
      MustMetric(total, ValueType::Counter, 42),
      MustMetric(special, ValueType::Untyped, inf, {"a"}),
      MustMetric(special, ValueType::Untyped, -inf, {"b"}),
      MustMetric(special, ValueType::Untyped, -0.0, {"c"}),
      MustMetric(special, ValueType::Untyped, 1e-05, {"d"}),
      MustMetric(special, ValueType::Untyped, -1, {"e"}),
      MustMetric(special, ValueType::Untyped, 1234567, {"f"}),
      Gauge(dotted, 0.25, {"x", "y"}),
      *NewConstSummary(rpc, 7, 0.5, {{0.5, 0.05}, {0.99, 0.25}}, {"db"}),
      *NewConstHistogram(size, 3, 600, {{100, 1}, {1000, 3}}),
  };
}

std::string encode(EscapingScheme scheme, std::vector<MetricPtr> metrics) {
  MetricsRegistry reg;
  EXPECT_TRUE(reg.Register(std::make_shared<FixedCollector>(std::move(metrics))).ok());
  auto families = reg.GatherFamilies();
  // The message after << is evaluated only when the check fails, so error() is not called on a
  // good result.
  EXPECT_TRUE(families.ok()) << families.error().Message();
  std::string out;
  // EXPECT_TRUE does not stop the function, so the result is tested again before it is
  // dereferenced. After a failure the text stays empty.
  if (families.ok()) EncodeText(*families, scheme, out);
  return out;
}

std::string golden(const std::string& name) {
  auto text = utils::ReadFile(std::string(MIREBECK_FIXTURES) + "/prom/" + name, {.maxBytes = 1 << 20});
  EXPECT_TRUE(text.ok()) << name;
  // A missing or oversized file (the limit is 1 MiB) gives an empty string, so the comparison in
  // the test runs without touching a failed result.
  return text.ok() ? *text : "";
}

TEST(TextEncoderTest, GoldenOutput) {
  const struct {
    EscapingScheme scheme;
    const char* file;
  } cases[] = {
      {EscapingScheme::Underscores, "golden_underscores.txt"},
      {EscapingScheme::AllowUtf8, "golden_allow_utf8.txt"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode(c.scheme, fixedMetrics()), golden(c.file)) << c.file;
  }
}

TEST(TextEncoderTest, NonClassicNamesUnderEachScheme) {
  // A colon is allowed in a classic metric name but not in a label name, so "a:b" has to be
  // escaped or quoted while "ok" stays as it is.
  auto d = MustDesc("my.metric", "h", {"a:b", "ok"});
  // Dots turns "." into "_dot_" and the colon into "__". Values puts "U__" in front and writes the
  // character's hex code between underscores: 2e for "." and 3a for ":". AllowUtf8 keeps the
  // names, but quotes them and moves the metric name inside the braces.
  const struct {
    EscapingScheme scheme;
    const char* want;
  } cases[] = {
      {EscapingScheme::Underscores, "# HELP my_metric h\n# TYPE my_metric gauge\nmy_metric{a_b=\"1\",ok=\"2\"} 3\n"},
      {EscapingScheme::Dots,
       "# HELP my_dot_metric h\n# TYPE my_dot_metric gauge\nmy_dot_metric{a__b=\"1\",ok=\"2\"} 3\n"},
      {EscapingScheme::Values,
       "# HELP U__my_2e_metric h\n# TYPE U__my_2e_metric gauge\nU__my_2e_metric{U__a_3a_b=\"1\",ok=\"2\"} 3\n"},
      {EscapingScheme::AllowUtf8,
       "# HELP \"my.metric\" h\n# TYPE \"my.metric\" gauge\n{\"my.metric\",\"a:b\"=\"1\",ok=\"2\"} 3\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode(c.scheme, {Gauge(d, 3, {"1", "2"})}), c.want) << SchemeName(c.scheme);
  }
  // Classic names stay as they are under every scheme, ":" included.
  auto classic = MustDesc("node:cpu_x", "h", {"mode"});
  for (auto s :
       {EscapingScheme::Underscores, EscapingScheme::Dots, EscapingScheme::Values, EscapingScheme::AllowUtf8}) {
    EXPECT_EQ(encode(s, {Gauge(classic, 1, {"idle"})}),
              "# HELP node:cpu_x h\n# TYPE node:cpu_x gauge\nnode:cpu_x{mode=\"idle\"} 1\n");
  }
  // A quoted name escapes what the text format needs, and a quoted name
  // without labels still gets its braces.
  EXPECT_EQ(encode(EscapingScheme::AllowUtf8, {Gauge(MustDesc("a\"b\\c\nd", "h"), 1)}),
            "# HELP \"a\\\"b\\\\c\\nd\" h\n# TYPE \"a\\\"b\\\\c\\nd\" gauge\n{\"a\\\"b\\\\c\\nd\"} 1\n");
}

TEST(TextEncoderTest, OutputIsAlwaysUtf8) {
  // The descriptor is built by its constructor, with a byte in the help text that is not UTF-8.
  // The encoder has to replace it with U+FFFD, which is ef bf bd in UTF-8.
  auto d = std::make_shared<const Desc>("m", "bad \xff help", std::vector<std::string>{}, std::vector<LabelPair>{});
  const std::string out = encode(EscapingScheme::Underscores, {Gauge(d, 1)});
  EXPECT_EQ(out, "# HELP m bad \xef\xbf\xbd help\n# TYPE m gauge\nm 1\n");
  EXPECT_TRUE(utils::IsValidUtf8(out));
}

TEST(TextEncoderTest, EmptyRegistryWritesNothing) {
  EXPECT_EQ(encode(EscapingScheme::Underscores, {}), "");
}

TEST(TextEncoderTest, GrowsPastItsEstimate) {
  // Values full of characters to escape double in size.
  auto d = MustDesc("m", "h", {"l"});
  std::vector<MetricPtr> metrics;
  std::string want = "# HELP m h\n# TYPE m gauge\n";
  for (int i = 0; i < 2000; ++i) {
    // Numbers from 10000 to 11999 all have five digits, so sorting them as text gives the same
    // order as the loop, and want can be built alongside. A value has 55 bytes and takes 105 once
    // its 50 quotes are escaped, which adds 100,000 bytes over 2000 samples.
    const std::string v = std::to_string(10000 + i) + std::string(50, '"');
    metrics.push_back(Gauge(d, i, {v}));
    std::string escaped;
    for (char c : v) escaped += c == '"' ? "\\\"" : std::string(1, c);
    want += "m{l=\"" + escaped + "\"} " + std::to_string(i) + "\n";
  }
  EXPECT_EQ(encode(EscapingScheme::Underscores, metrics), want);
}

}  // namespace
}  // namespace mirebeck::prom
