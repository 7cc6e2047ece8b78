// The text-file parser on the collector's own path: a file's content goes
// through parseMetrics into a sample block, which the metrics registry
// gathers and the text and protocol-buffer encoders write out. One table of
// lines with the sample or error each gives, then whole-file behaviour
// (line numbers, comments, line length) and what the encoders make of the
// block's texts.
#include "metrics/textfile_samples.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "logger/collector_log.h"
#include "prom/exposition.h"
#include "prom/registry.h"
#include "support/exposition_oracle.h"
#include "support/log_capture.h"

namespace mirebeck::metrics::textfile {
namespace {

using ::testing::ElementsAre;

const std::string kPath = "/data/x.prom";

// One file's content parsed with a captured log.
struct Parsed {
  explicit Parsed(std::string content, const std::string& path = kPath)
      : block(parseMetrics(std::move(content), path, log)) {}
  const prom::ConstMetric& metric(std::size_t i) const { return (*block)->Metrics()[i]; }

  testing::LogCapture capture;
  logger::CollectorLog log{logger::CollectorLog::Level::Debug, capture.Writer()};
  Result<std::shared_ptr<const SampleBlock>> block;
};

std::string label(const prom::ConstMetric& m, std::string_view name) {
  const prom::Desc& d = *m.GetDesc();
  for (std::size_t k = 0; k < d.SortedLabels().size(); ++k) {
    if (d.LabelName(d.SortedLabels()[k]) == name) return std::string(m.SortedLabelValue(k));
  }
  return "<none>";
}

// name{labels other than file and line} value, labels sorted by name.
std::string describe(const prom::ConstMetric& m) {
  const prom::Desc& d = *m.GetDesc();
  std::string out = d.FqName() + "{";
  bool first = true;
  for (std::size_t k = 0; k < d.SortedLabels().size(); ++k) {
    const std::string_view name = d.LabelName(d.SortedLabels()[k]);
    if (name == "file" || name == "line") continue;
    if (!first) out += ",";
    first = false;
    out += std::string(name) + "=" + std::string(m.SortedLabelValue(k));
  }
  out += "} " + fmt::format("{}", m.Value());
  return out;
}

// The block gathered and written in the text and protocol-buffer formats
// under both schemes: every answer must hold exactly its samples.
void expectExposedExactly(const std::shared_ptr<const SampleBlock>& block) {
  prom::MetricsRegistry registry;
  ASSERT_TRUE(registry.Register(std::make_shared<testing::BlockCollector>(block, block->Metrics())).ok());
  const auto samples = testing::OracleSamplesOf(block->Metrics());
  for (const testing::OracleForm& form : testing::kOracleForms) {
    prom::Exposition answer = prom::ServeMetrics(registry, form.accept, {});
    ASSERT_EQ(answer.status, 200) << form.accept << ": " << answer.body;
    EXPECT_EQ(testing::CheckAnswer(answer.body, samples, form), "") << form.accept;
  }
}

struct LineCase {
  std::string line;
  std::string want;  // describe() of the metric, or the error text
  bool ok;
};

TEST(TextfileParserTest, LineTable) {
  const LineCase cases[] = {
      {"m 42", "m{} 42", true},
      {"m\t42", "invalid metric format: missing value", false},
      {"m", "invalid metric format: missing value", false},
      {"m{a=1,b=x} 1", "m{a=1,b=x} 1", true},
      {"m{b=x,a=1} 1", "m{a=1,b=x} 1", true},
      // Quotes: one surrounding pair goes, nothing is unescaped.
      {"m{a=\"q\"} 1", "m{a=q} 1", true},
      {"m{a=\"} 1", "m{a=\"} 1", true},
      {R"(m{a="x\"y"} 1)", R"(m{a=x\"y} 1)", true},
      {"m{a=\"x} 1", "m{a=\"x} 1", true},
      {"m{a=b=c} 1", "m{a=b=c} 1", true},
      {"m{\ta\t=\t1\t,,b=2,} 1", "m{a=1,b=2} 1", true},
      {"m{a=1,a=2} 1", "m{a=2} 1", true},
      {"m{} 1", "m{} 1", true},
      // A space inside the braces cuts the name part there and drops the
      // character before it as if it were the closing brace.
      {"m{a=1, b=2} 3", "client-side timestamps are not allowed: line 7", false},
      {"m{a=1, b=2} x", "value parsing failed: parsing \"b=2}\": invalid syntax", false},
      {"m{a=1, 5", "m{a=1} 5", true},
      // A comma inside quotes splits the pair.
      {"m{a=\"x,y\"} 1", "label parsing failed: invalid metric format: invalid label pair 'y\"'", false},
      {"m{a} 1", "label parsing failed: invalid metric format: invalid label pair 'a'", false},
      // The last character of the name part is dropped unchecked.
      {"m{a=1) 1", "m{a=1} 1", true},
      {"m{a 1", "m{} 1", true},
      {"m{a=1\u00e9 1", "m{a=1} 1", true},
      {"m{ 1", "invalid metric format: label set not closed", false},
      // Second field: an integer is a timestamp; anything else is ignored.
      {"m 1 # comment", "m{} 1", true},
      {"m 1 2.5", "m{} 1", true},
      {"m 1 123", "client-side timestamps are not allowed: line 7", false},
      {"m 1 -5", "client-side timestamps are not allowed: line 7", false},
      {"m 1 +5", "client-side timestamps are not allowed: line 7", false},
      {"m 1 99999999999999999999", "m{} 1", true},
      {"m 1 +-5", "m{} 1", true},
      {"m  \u00a0 5 \t x", "m{} 5", true},
      // The collector's own labels win.
      {"m{file=\"other\",line=\"99\"} 1", "m{} 1", true},
      // Naming rules.
      {"{a=1} 1", "\"\" is not a valid metric name", false},
      {"m{__a=1} 1", "\"__a\" is not a valid label name for metric \"m\"", false},
      {"m{=1} 1", "\"\" is not a valid label name for metric \"m\"", false},
      {"m{a=\xff} 1", "label value \"\\xff\" is not valid UTF-8", false},
      {"\xff 1", "\"\\xff\" is not a valid metric name", false},
      {"m\u00e9tric.x-y{l\u00e4bel=1} 1", "m\u00e9tric.x-y{l\u00e4bel=1} 1", true},
      // Values.
      {"m NaN", "m{} nan", true},
      {"m +Inf", "m{} inf", true},
      {"m -inf", "m{} -inf", true},
      {"m -Infinity", "m{} -inf", true},
      {"m 1e3", "m{} 1000", true},
      {"m .5", "m{} 0.5", true},
      {"m 5.", "m{} 5", true},
      {"m -0x1.8p1", "m{} -3", true},
      {"m 0X.8P+1", "m{} 1", true},
      {"m 1e-400", "m{} 0", true},
      {"m 1e400", "value parsing failed: parsing \"1e400\": value out of range", false},
      {"m -0x1p1024", "value parsing failed: parsing \"-0x1p1024\": value out of range", false},
      {"m +nan", "value parsing failed: parsing \"+nan\": invalid syntax", false},
      {"m infin", "value parsing failed: parsing \"infin\": invalid syntax", false},
      {"m 0x10", "value parsing failed: parsing \"0x10\": invalid syntax", false},
      {"m 1e", "value parsing failed: parsing \"1e\": invalid syntax", false},
      {"m 1_000", "value parsing failed: parsing \"1_000\": invalid syntax", false},
      {"m 1..2", "value parsing failed: parsing \"1..2\": invalid syntax", false},
      {"m .", "value parsing failed: parsing \".\": invalid syntax", false},
      {"m nan(1)", "value parsing failed: parsing \"nan(1)\": invalid syntax", false},
  };
  // Six lines that are skipped but counted come first, so the line is line 7.
  const std::string before = "# HELP m help\n\n   \n# TYPE m counter\n\t\n#\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Parsed p(before + c.line);
    if (!c.ok) {
      ASSERT_FALSE(p.block.ok()) << describe(p.metric(0));
      EXPECT_TRUE(p.block.error().Is(kNoValidMetrics));
      EXPECT_THAT(p.capture.Lines(),
                  ElementsAre(testing::LogRecord(logger::CollectorLog::Level::Warn, "Failed to parse metric line",
                                                 {{"file", kPath}, {"line", 7}, {"error", c.want}})));
      continue;
    }
    ASSERT_TRUE(p.block.ok()) << p.capture.Dump();
    ASSERT_EQ((*p.block)->Metrics().size(), 1u);
    const prom::ConstMetric& m = p.metric(0);
    EXPECT_EQ(describe(m), c.want);
    EXPECT_EQ(label(m, "file"), kPath);
    EXPECT_EQ(label(m, "line"), "7");
    EXPECT_EQ(m.Type(), prom::ValueType::Gauge);
    EXPECT_EQ(m.GetDesc()->Help(), "Metric collected from text file");
    EXPECT_TRUE(m.GetDesc()->ConstLabels().empty());
    EXPECT_TRUE(p.capture.Lines().empty());
    expectExposedExactly(*p.block);
  }
}

TEST(TextfileParserTest, ErrorsKeepTheirIdentity) {
  SampleBlockBuilder block(kPath);
  LineParts parts;
  EXPECT_TRUE(parseMetricLine("m\t1", 1, block, parts).error().Is(kInvalidMetricFormat));
  EXPECT_TRUE(parseMetricLine("m{a} 1", 1, block, parts).error().Is(kInvalidMetricFormat));
  EXPECT_TRUE(parseMetricLine("m 1 2", 1, block, parts).error().Is(kTimestampsNotAllowed));
  EXPECT_TRUE(parseMetricLine("m 1", 1, block, parts).ok());
  EXPECT_EQ(block.Finish()->Metrics().size(), 1u);
}

TEST(TextfileParserTest, ValuesRoundToNearestAndKeepSubnormals) {
  const std::pair<std::string, double> cases[] = {
      {"4.9e-324", std::numeric_limits<double>::denorm_min()},
      {"2.4e-324", 0.0},
      {"0x1p-1074", std::numeric_limits<double>::denorm_min()},
      {"1.7976931348623157e308", std::numeric_limits<double>::max()},
      {"0.1", 0.1},
      {"-0", -0.0},
      {"0e999999999999999999999", 0.0},
  };
  for (const auto& [text, want] : cases) {
    auto got = parseValue(text);
    ASSERT_TRUE(got.ok()) << text << ": " << got.error().Message();
    EXPECT_EQ(*got, want) << text;
    EXPECT_EQ(std::signbit(*got), std::signbit(want)) << text;
  }
  EXPECT_TRUE(std::signbit(*parseValue("-1e-400")));
  EXPECT_FALSE(parseValue("1.7976931348623159e308").ok());
  EXPECT_FALSE(parseValue("").ok());
}

TEST(TextfileParserTest, CountsEveryLineAndSkipsCommentsAndBlankLines) {
  Parsed p("# HELP m help\n# TYPE m counter\n\n \t \n  m{a=1} 5  \r\nm{a=1} 6");
  ASSERT_TRUE(p.block.ok()) << p.block.error().Message();
  ASSERT_EQ((*p.block)->Metrics().size(), 2u);
  EXPECT_EQ(describe(p.metric(0)), "m{a=1} 5");
  EXPECT_EQ(label(p.metric(0), "line"), "5");
  EXPECT_EQ(describe(p.metric(1)), "m{a=1} 6");
  EXPECT_EQ(label(p.metric(1), "line"), "6");
  EXPECT_EQ(p.metric(0).Type(), prom::ValueType::Gauge);
  EXPECT_TRUE(p.capture.Lines().empty());
}

TEST(TextfileParserTest, FailedLinesAreLoggedAndSkipped) {
  Parsed p("bad\ngood 1\nm 1 1700000000\n");
  ASSERT_TRUE(p.block.ok());
  ASSERT_EQ((*p.block)->Metrics().size(), 1u);
  EXPECT_EQ(label(p.metric(0), "line"), "2");
  EXPECT_THAT(p.capture.Lines(), ElementsAre("level=WARN msg=\"Failed to parse metric line\" file=/data/x.prom line=1 "
                                             "error=\"invalid metric format: missing value\"",
                                             "level=WARN msg=\"Failed to parse metric line\" file=/data/x.prom line=3 "
                                             "error=\"client-side timestamps are not allowed: line 3\""));
}

TEST(TextfileParserTest, FileWithoutAcceptedLinesFails) {
  for (const std::string& content : {std::string(""), std::string("\n\n"), std::string("# only\n  # comments\n"),
                                     std::string("bad\n{x} 1\n"), std::string("\xff\xfe\0\x01 binary 1", 13)}) {
    Parsed p(content);
    ASSERT_FALSE(p.block.ok()) << content;
    EXPECT_EQ(p.block.error().Message(), "no valid metrics found in file");
    EXPECT_TRUE(p.block.error().Is(kNoValidMetrics));
  }
}

TEST(TextfileParserTest, LineLengthBound) {
  const std::string longest(65535, 'x');  // the most a line may hold
  struct Case {
    std::string content;
    bool ok;
  };
  const Case cases[] = {
      {"m 1\n#" + longest.substr(1) + "\n", true},
      {"m 1\n#" + longest + "\n", false},
      {"m 1\n#" + longest.substr(1), true},
      {"m 1\n#" + longest, false},
      // The carriage return before the line feed counts.
      {"m 1\n#" + longest.substr(2) + "\r\n", true},
      {"m 1\n#" + longest.substr(1) + "\r\n", false},
  };
  for (const auto& c : cases) {
    Parsed p(c.content);
    ASSERT_EQ(p.block.ok(), c.ok) << c.content.size();
    if (!c.ok) {
      EXPECT_EQ(p.block.error().Message(), "scanner error: line 2 is longer than 65535 bytes");
    }
  }
  // Valid lines before an over-long one are discarded with the file.
  Parsed p("a 1\nb 2\n" + std::string(70000, 'c') + " 3\nd 4\n");
  ASSERT_FALSE(p.block.ok());
  EXPECT_EQ(p.block.error().Message().rfind("scanner error: ", 0), 0u);
}

TEST(TextfileParserTest, SameSampleTwiceDiffersByLine) {
  Parsed p("m{a=1} 1\nm{a=1} 1\n");
  ASSERT_TRUE(p.block.ok());
  ASSERT_EQ((*p.block)->Metrics().size(), 2u);
  EXPECT_EQ(label(p.metric(0), "line"), "1");
  EXPECT_EQ(label(p.metric(1), "line"), "2");
  expectExposedExactly(*p.block);
}

TEST(TextfileParserTest, ManyLabelsOnOneLine) {
  std::string line = "m{";
  for (int i = 0; i < 5000; ++i) line += fmt::format("l{}={},", i % 2000, i);
  line += "} 1";
  Parsed p(line);
  ASSERT_TRUE(p.block.ok()) << p.capture.Dump();
  // 2000 distinct names, the last value of each, plus file and line.
  EXPECT_EQ(p.metric(0).GetDesc()->SortedLabels().size(), 2002u);
  EXPECT_EQ(label(p.metric(0), "l0"), "4000");
  EXPECT_EQ(label(p.metric(0), "l1999"), "3999");
  expectExposedExactly(*p.block);
}

// Label values keep every byte the text exposition escapes (a backslash, a
// double quote inside the value; a line feed only the path can hold), the
// block copies them whole however many lines and labels share its text,
// and every encoder writes them back exactly.
TEST(TextfileParserTest, BlockTextsComeOutExactly) {
  std::string content;
  std::vector<std::string> values;
  for (int i = 0; i < 300; ++i) {
    std::string v = fmt::format("{}{}", std::string(static_cast<std::size_t>(i % 23), 'v'), i);
    v.insert(static_cast<std::size_t>(i % 19) % (v.size() + 1), i % 3 == 0 ? "\\" : i % 3 == 1 ? "\"" : "\\\"");
    values.push_back(v);
    content += fmt::format("m{}{{a=\"{}\",b={},\u00e9=\"\"}} {}\n", i % 4, v, i % 7 == 0 ? "" : v, i);
    if (i % 50 == 0) content += "# a comment\n\n";
  }
  for (const std::string& path : {std::string(kPath), std::string("/data/odd \"name\"\\with\nline feed.prom"),
                                  std::string("/var/lib/node/a line\nfeed.prom")}) {
    SCOPED_TRACE(path);
    Parsed p(content, path);
    ASSERT_TRUE(p.block.ok()) << p.capture.Dump();
    ASSERT_EQ((*p.block)->Metrics().size(), values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
      EXPECT_EQ(label(p.metric(i), "a"), values[i]);
      EXPECT_EQ(label(p.metric(i), "file"), path);
    }
    expectExposedExactly(*p.block);
  }
}

}  // namespace
}  // namespace mirebeck::metrics::textfile
