// The text-file line parser: one table of lines with the metric or error each
// gives, then whole-file behaviour (line numbers, comments, line length).
#include "metrics/textfile_parser.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "logger/collector_log.h"
#include "support/log_capture.h"

namespace mirebeck::metrics::textfile {
namespace {

const std::string kPath = "/data/x.prom";

// name{labels other than file and line} value, labels sorted by name.
std::string describe(const prom::MetricPtr& m) {
  const prom::Desc& d = *m->GetDesc();
  std::string out = d.FqName() + "{";
  bool first = true;
  for (const auto& p : d.ConstLabels()) {
    if (p.name == "file" || p.name == "line") continue;
    if (!first) out += ",";
    first = false;
    out += p.name + "=" + p.value;
  }
  out += "} " + fmt::format("{}", m->Value());
  return out;
}

std::string label(const prom::MetricPtr& m, std::string_view name) {
  for (const auto& p : m->GetDesc()->ConstLabels()) {
    if (p.name == name) return p.value;
  }
  return "<none>";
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
  for (const auto& c : cases) {
    auto got = parseMetricLine(c.line, kPath, 7);
    ASSERT_EQ(got.ok(), c.ok) << c.line << " -> " << (got.ok() ? describe(*got) : got.error().Message());
    if (!c.ok) {
      EXPECT_EQ(got.error().Message(), c.want) << c.line;
      continue;
    }
    const prom::MetricPtr& m = *got;
    EXPECT_EQ(describe(m), c.want) << c.line;
    EXPECT_EQ(label(m, "file"), kPath) << c.line;
    EXPECT_EQ(label(m, "line"), "7") << c.line;
    EXPECT_EQ(m->Type(), prom::ValueType::Gauge);
    EXPECT_EQ(m->GetDesc()->Help(), "Metric collected from text file");
    EXPECT_TRUE(m->GetDesc()->VariableLabels().empty());
  }
}

TEST(TextfileParserTest, ErrorsKeepTheirIdentity) {
  EXPECT_TRUE(parseMetricLine("m\t1", kPath, 1).error().Is(kInvalidMetricFormat));
  EXPECT_TRUE(parseMetricLine("m{a} 1", kPath, 1).error().Is(kInvalidMetricFormat));
  EXPECT_TRUE(parseMetricLine("m 1 2", kPath, 1).error().Is(kTimestampsNotAllowed));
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

struct Captured {
  testing::LogCapture capture;
  logger::CollectorLog log{logger::CollectorLog::Level::Debug, capture.Writer()};
};

TEST(TextfileParserTest, CountsEveryLineAndSkipsCommentsAndBlankLines) {
  Captured cap;
  auto got = parseMetrics("# HELP m help\n# TYPE m counter\n\n \t \n  m{a=1} 5  \r\nm{a=1} 6", kPath, cap.log);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ(describe((*got)[0]), "m{a=1} 5");
  EXPECT_EQ(label((*got)[0], "line"), "5");
  EXPECT_EQ(describe((*got)[1]), "m{a=1} 6");
  EXPECT_EQ(label((*got)[1], "line"), "6");
  EXPECT_EQ((*got)[0]->Type(), prom::ValueType::Gauge);
  EXPECT_TRUE(cap.capture.Lines().empty());
}

TEST(TextfileParserTest, FailedLinesAreLoggedAndSkipped) {
  Captured cap;
  auto got = parseMetrics("bad\ngood 1\nm 1 1700000000\n", kPath, cap.log);
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(label((*got)[0], "line"), "2");
  const auto lines = cap.capture.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "level=WARN msg=\"Failed to parse metric line\" file=/data/x.prom line=1 "
            "error=\"invalid metric format: missing value\"");
  EXPECT_EQ(lines[1],
            "level=WARN msg=\"Failed to parse metric line\" file=/data/x.prom line=3 "
            "error=\"client-side timestamps are not allowed: line 3\"");
}

TEST(TextfileParserTest, FileWithoutAcceptedLinesFails) {
  for (const std::string& content : {std::string(""), std::string("\n\n"), std::string("# only\n  # comments\n"),
                                     std::string("bad\n{x} 1\n"), std::string("\xff\xfe\0\x01 binary 1", 13)}) {
    Captured cap;
    auto got = parseMetrics(content, kPath, cap.log);
    ASSERT_FALSE(got.ok()) << content;
    EXPECT_EQ(got.error().Message(), "no valid metrics found in file");
    EXPECT_TRUE(got.error().Is(kNoValidMetrics));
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
    Captured cap;
    auto got = parseMetrics(c.content, kPath, cap.log);
    ASSERT_EQ(got.ok(), c.ok) << c.content.size();
    if (!c.ok) {
      EXPECT_EQ(got.error().Message(), "scanner error: line 2 is longer than 65535 bytes");
    }
  }
  // Valid lines before an over-long one are discarded with the file.
  Captured cap;
  auto got = parseMetrics("a 1\nb 2\n" + std::string(70000, 'c') + " 3\nd 4\n", kPath, cap.log);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message().rfind("scanner error: ", 0), 0u);
}

TEST(TextfileParserTest, SameSampleTwiceDiffersByLine) {
  Captured cap;
  auto got = parseMetrics("m{a=1} 1\nm{a=1} 1\n", kPath, cap.log);
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ(label((*got)[0], "line"), "1");
  EXPECT_EQ(label((*got)[1], "line"), "2");
}

TEST(TextfileParserTest, ManyLabelsOnOneLine) {
  std::string line = "m{";
  for (int i = 0; i < 5000; ++i) line += fmt::format("l{}={},", i % 2000, i);
  line += "} 1";
  auto got = parseMetricLine(line, kPath, 1);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  // 2000 distinct names, the last value of each, plus file and line.
  EXPECT_EQ((*got)->GetDesc()->ConstLabels().size(), 2002u);
  EXPECT_EQ(label(*got, "l0"), "4000");
}

}  // namespace
}  // namespace mirebeck::metrics::textfile
