// Names that an escaping scheme writes alike fail the answer, whatever the
// format and compression; names the scheme keeps apart, and every name under
// allow-utf-8, are answered.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "prom/escaped_names.h"
#include "prom/exposition.h"
#include "prom/registry.h"
#include "prom_fixture.h"
#include "support/gunzip.h"

namespace mirebeck::prom {
namespace {

using testing::FixedCollector;
using testing::Gauge;
using testing::MustDesc;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The schemes that can write two names alike. AllowUtf8 is left out because it keeps each name as
// it is; the random test checks it separately.
constexpr EscapingScheme kRewriting[] = {EscapingScheme::Underscores, EscapingScheme::Dots, EscapingScheme::Values};

// The exact headers of a failed answer. Comparing the whole list also shows that an error carries
// no Content-Encoding, even when gzip was asked for.
const Headers kErrorHeaders = {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}};

// The Accept header of each format, with a place for the scheme.
const struct {
  const char* name;
  // Ends at "escaping=", so that a test appends SchemeName(scheme) to complete the header.
  std::string accept;
} kFormats[] = {
    {"text", "text/plain;version=0.0.4;escaping="},
    {"delimited",
     "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited;escaping="},
    {"protobuf text",
     "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=text;escaping="},
    {"compact text",
     "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=compact-text;escaping="},
};

std::string errorBody(const std::string& error) {
  return "An error has occurred while serving metrics:\n\n" + error + "\n";
}

MetricPtr gauge(const std::string& name, std::vector<std::string> labels = {}, std::vector<std::string> values = {}) {
  // With no values given, each label gets "v", so a case about label names need not invent any.
  // The size is read here, before labels is moved from in the return.
  if (values.empty()) values.assign(labels.size(), "v");
  return Gauge(MustDesc(name, "h", std::move(labels)), 1, std::move(values));
}

MetricPtr summary(const std::string& name) {
  // The result is dereferenced without a check, so the arguments have to make a valid summary:
  // count 1, sum 1 and one quantile.
  return *NewConstSummary(MustDesc(name, "h"), 1, 1, {{0.5, 1}});
}
MetricPtr histogram(const std::string& name) {
  return *NewConstHistogram(MustDesc(name, "h"), 1, 1, {{1, 1}});
}

// The order of a and b matters, since the whole text is compared. Two non-classic names come in
// byte order, not in the order collected: the case that collects "a.b" before "U__a_2e_b" expects
// "U__a_2e_b" first. Where a classic name is among them, each other name is paired with it, so
// "x-y", "x.y" and "x_y" give two errors that both end at "x_y".
std::string both(const std::string& a, const std::string& b, const std::string& written, const std::string& scheme) {
  return "collected metrics named \"" + a + "\" and \"" + b + "\" are both written as \"" + written +
         "\" under escaping scheme \"" + scheme + "\"";
}

// Each case is answered under each scheme in each format, plain and gzip:
// 500 with the scheme's error text, or 200 where the scheme keeps the names
// apart ("" below) and always under allow-utf-8.
TEST(EscapedNamesTest, CollisionsFailEverySchemeThatMakesThemAndEveryFormat) {
  // Shared by two cases. The message prints the whole offending metric with its label values,
  // which is why those cases pass "1" and "2" instead of the default "v".
  const std::string lblText = R"(collected metric "lbl" { label:{name:"a-b" value:"1"} label:{name:"a_b" value:"2"})"
                              R"( gauge:{value:1}} has labels named "a-b" and "a_b", both written as "a_b" under )"
                              R"(escaping scheme "underscores")";
  const struct {
    const char* name;
    std::vector<MetricPtr> metrics;
    // A case fills in just the schemes that make the clash. A summary "a.b" beside a gauge
    // "a_b_sum" clashes under underscores, where its sum series is written "a_b_sum"; under dots
    // the summary becomes "a_dot_b" and its series no longer meets the gauge. With two or more
    // failures the text opens with their count and lists each on a line starting with "* ".
    std::string underscores, dots, values;  // the error, or "" for 200
  } cases[] = {
      {"two non-classic families", {gauge("a-b"), gauge("a.b")}, both("a-b", "a.b", "a_b", "underscores"), "", ""},
      {"a non-classic family and a classic one",
       {gauge("node-filefd-allocated"), gauge("node_filefd_allocated")},
       both("node-filefd-allocated", "node_filefd_allocated", "node_filefd_allocated", "underscores"),
       "",
       ""},
      {"alike under dots too",
       {gauge("a-b"), gauge("a/b")},
       both("a-b", "a/b", "a_b", "underscores"),
       both("a-b", "a/b", "a__b", "dots"),
       ""},
      {"alike under values only",
       {gauge("a.b"), gauge("U__a_2e_b")},
       "",
       "",
       both("U__a_2e_b", "a.b", "U__a_2e_b", "values")},
      {"three families, one classic",
       {gauge("x.y"), gauge("x_y"), gauge("x-y")},
       "2 error(s) occurred:\n* " + both("x-y", "x_y", "x_y", "underscores") + "\n* " +
           both("x.y", "x_y", "x_y", "underscores"),
       "",
       ""},
      {"label names", {gauge("lbl", {"a-b", "a_b"}, {"1", "2"})}, lblText, "", ""},
      {"label names alike under dots",
       {gauge("m", {"a-b", "a__b"})},
       "",
       R"(collected metric "m" { label:{name:"a-b" value:"v"} label:{name:"a__b" value:"v"} gauge:{value:1}} has )"
       R"(labels named "a-b" and "a__b", both written as "a__b" under escaping scheme "dots")",
       ""},
      {"label names alike under values",
       {gauge("m", {"U__a_2e_b", "a.b"})},
       "",
       "",
       R"(collected metric "m" { label:{name:"U__a_2e_b" value:"v"} label:{name:"a.b" value:"v"} gauge:{value:1}} )"
       R"(has labels named "U__a_2e_b" and "a.b", both written as "U__a_2e_b" under escaping scheme "values")"},
      {"a colon is escaped in label names only",
       {gauge("a:b", {"a:b", "a_b"}), gauge("a_b")},
       R"(collected metric "a:b" { label:{name:"a:b" value:"v"} label:{name:"a_b" value:"v"} gauge:{value:1}} has )"
       R"(labels named "a:b" and "a_b", both written as "a_b" under escaping scheme "underscores")",
       "",
       ""},
      {"summary series",
       {summary("a.b"), gauge("a_b_sum")},
       R"(collected metric named "a_b_sum" and the summary named "a.b" both write samples named "a_b_sum" under )"
       R"(escaping scheme "underscores")",
       "",
       ""},
      {"histogram series",
       {histogram("h"), gauge("h.bucket"), gauge("h-count")},
       "2 error(s) occurred:\n"
       R"(* collected metric named "h-count" and the histogram named "h" both write samples named "h_count" under )"
       R"(escaping scheme "underscores")"
       "\n"
       R"(* collected metric named "h.bucket" and the histogram named "h" both write samples named "h_bucket" )"
       R"(under escaping scheme "underscores")",
       "",
       ""},
      {"a summary has no bucket series", {summary("s.x"), gauge("s_x_bucket")}, "", "", ""},
      {"the file of the report",
       {gauge("a-b"), gauge("a.b"), gauge("node-filefd-allocated"), gauge("lbl", {"a-b", "a_b"}, {"1", "2"}),
        gauge("node_filefd_allocated")},
       "3 error(s) occurred:\n* " + both("a-b", "a.b", "a_b", "underscores") + "\n* " + lblText + "\n* " +
           both("node-filefd-allocated", "node_filefd_allocated", "node_filefd_allocated", "underscores"),
       "",
       ""},
  };
  for (const auto& c : cases) {
    MetricsRegistry reg;
    // One cache serves all schemes, formats and encodings of a case, so bytes kept for an answer
    // that succeeded must not turn up under a scheme that has to fail.
    ExpositionCache cache;
    ASSERT_TRUE(reg.Register(std::make_shared<FixedCollector>(c.metrics)).ok());
    for (const EscapingScheme scheme :
         {EscapingScheme::AllowUtf8, EscapingScheme::Underscores, EscapingScheme::Dots, EscapingScheme::Values}) {
      // AllowUtf8 falls through to "", which stands for an answer of 200.
      const std::string want = scheme == EscapingScheme::Underscores ? c.underscores
                               : scheme == EscapingScheme::Dots      ? c.dots
                               : scheme == EscapingScheme::Values    ? c.values
                                                                     : "";
      for (const auto& format : kFormats) {
        for (const bool gzip : {false, true}) {
          SCOPED_TRACE(std::string(c.name) + ", " + std::string(SchemeName(scheme)) + ", " + format.name +
                       (gzip ? ", gzip" : ""));
          const Exposition e =
              ServeMetrics(reg, cache, format.accept + std::string(SchemeName(scheme)),
                           gzip ? std::vector<std::string_view>{"gzip"} : std::vector<std::string_view>{});
          if (want.empty()) {
            EXPECT_EQ(e.status, 200) << e.body;
            // Only a 200 is compressed when gzip is asked for, so the body is unpacked here, while
            // the error body below is compared as it stands.
            EXPECT_FALSE((gzip ? mirebeck::testing::Gunzip(e.body) : e.body).empty());
          } else {
            EXPECT_EQ(e.status, 500);
            EXPECT_EQ(e.headers, kErrorHeaders);
            EXPECT_EQ(e.body, errorBody(want));
          }
        }
      }
    }
  }
}

// Label-name sets are checked per descriptor: many metrics of one set, or
// several descriptors of one set (as text files give, one per file), make
// one failure; a set that collides is found wherever it comes in the family.
TEST(EscapedNamesTest, EachLabelNameSetIsReportedOnce) {
  // This set keeps its names apart and comes first in the family, so a check that looked at the
  // first metric alone would pass the family.
  auto clean = MustDesc("m", "h", {"a-b", "c"});
  auto bad1 = MustDesc("m", "h", {"a-b", "a_b"});
  // The same label names as bad1 in a separate descriptor, so that reporting once per descriptor
  // instead of once per set would show as an extra error.
  auto bad2 = MustDesc("m", "h", {"a-b", "a_b"});
  // Also collides at "a_b", but from another set of names, so it is a failure of its own.
  auto bad3 = MustDesc("m", "h", {"a.b", "a_b"});
  std::vector<MetricPtr> metrics;
  for (int i = 0; i < 20; ++i) metrics.push_back(Gauge(clean, i, {std::to_string(i), "x"}));
  // Even numbers take bad2 and odd ones bad1. The expected message shows the metric of i = 0, with
  // label value "0" and gauge value 0, to stand for all twenty.
  for (int i = 0; i < 20; ++i) metrics.push_back(Gauge(i % 2 ? bad1 : bad2, i, {std::to_string(i), "y"}));
  metrics.push_back(Gauge(bad3, 0, {"z", "z"}));
  MetricsRegistry reg;
  ASSERT_TRUE(reg.Register(std::make_shared<FixedCollector>(metrics)).ok());
  for (int scrape = 0; scrape < 2; ++scrape) {  // the second reuses the gathered family
    auto families = reg.GatherFamilies();
    ASSERT_TRUE(families.ok());
    // Under dots "a-b" becomes "a__b" and "a.b" becomes "a_dot_b", while the classic "a_b" stays,
    // so all of these sets are kept apart.
    EXPECT_TRUE(CheckEscapedNames(*families, EscapingScheme::Dots).ok());
    const Status st = CheckEscapedNames(*families, EscapingScheme::Underscores);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Message(),
              "2 error(s) occurred:\n"
              R"(* collected metric "m" { label:{name:"a-b" value:"0"} label:{name:"a_b" value:"y"} gauge:{value:0}})"
              R"( has labels named "a-b" and "a_b", both written as "a_b" under escaping scheme "underscores")"
              "\n"
              R"(* collected metric "m" { label:{name:"a.b" value:"z"} label:{name:"a_b" value:"z"} gauge:{value:0}})"
              R"( has labels named "a.b" and "a_b", both written as "a_b" under escaping scheme "underscores")");
  }
}

// The check belongs to each answer: one registry answers 500 and 200 by
// turns as the scheme asks, and a fixed collision is answered afresh.
TEST(EscapedNamesTest, AnswerFollowsSchemeAndFix) {
  auto collector = std::make_shared<FixedCollector>(std::vector<MetricPtr>{gauge("a-b"), gauge("a.b"), gauge("z")});
  MetricsRegistry reg;
  ExpositionCache cache;
  ASSERT_TRUE(reg.Register(collector).ok());
  const std::string underscores = "text/plain;version=0.0.4;escaping=underscores";
  const std::string utf8 = "text/plain;version=0.0.4;escaping=allow-utf-8";
  // Two rounds, so that the second failure comes after a successful answer has been through the
  // same cache, and the second success comes after a failure.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(ServeMetrics(reg, cache, underscores, {}).status, 500);
    const Exposition ok = ServeMetrics(reg, cache, utf8, {});
    EXPECT_EQ(ok.status, 200);
    // Non-classic names are quoted, and in the sample line they move inside the braces; the
    // classic "z" is written bare.
    EXPECT_EQ(ok.body,
              "# HELP \"a-b\" h\n# TYPE \"a-b\" gauge\n{\"a-b\"} 1\n"
              "# HELP \"a.b\" h\n# TYPE \"a.b\" gauge\n{\"a.b\"} 1\n"
              "# HELP z h\n# TYPE z gauge\nz 1\n");
  }
  // With "a-b" gone, only "a.b" is written as "a_b". The registry and cache stay the same, so a
  // failure remembered from the earlier answers would show here.
  collector->Set({gauge("a.b"), gauge("z")});
  const Exposition fixed = ServeMetrics(reg, cache, underscores, {"gzip"});
  EXPECT_EQ(fixed.status, 200);
  EXPECT_EQ(mirebeck::testing::Gunzip(fixed.body),
            "# HELP a_b h\n# TYPE a_b gauge\na_b 1\n# HELP z h\n# TYPE z gauge\nz 1\n");
}

// Random names over an alphabet that escapes lossily, checked against a
// plain count: under each scheme, every written name that k families (or k
// labels of one metric) share is k - 1 failures, and so is every family
// written as a series of a summary or histogram under another name.
TEST(EscapedNamesTest, FailuresMatchAPlainCountOfNamesWrittenAlike) {
  // Under underscores ".", "-" and, in label names, ":" all become "_", so short names over this
  // alphabet often meet. The digit lets names start with a character that is not classic in first
  // place.
  const std::string alphabet = "ab_.-:U2e";
  // The fixed seed gives the same names on each run, so a failure can be repeated. Adding or
  // moving a draw changes all the names after it.
  std::mt19937 rng(7);
  auto randomName = [&](std::size_t maxLen) {
    // The length runs from 1 to maxLen, so a name is never empty.
    std::string n(1 + rng() % maxLen, 'a');
    for (char& c : n) c = alphabet[rng() % alphabet.size()];
    return n;
  };
  // Sorting puts equal names side by side, and each name equal to the one before it adds one.
  // {"a_b", "c", "a_b", "a_b"} gives 2, which is k - 1 for the three that are alike.
  auto countAlike = [](std::vector<std::string> written) {
    std::sort(written.begin(), written.end());
    std::size_t n = 0;
    for (std::size_t i = 1; i < written.size(); ++i) n += written[i] == written[i - 1] ? 1 : 0;
    return n;
  };
  int checked = 0;
  for (int round = 0; round < 3000; ++round) {
    std::vector<MetricPtr> metrics;
    std::set<std::string> names;
    // One to five families. The loop draws until the set holds that many different names, as a
    // repeated draw adds nothing.
    const std::size_t families = 1 + rng() % 5;
    while (names.size() < families) names.insert(randomName(4));
    for (const std::string& name : names) {
      std::set<std::string> labels;
      for (std::size_t k = rng() % 4; k > 0; --k) {
        // Prometheus reserves label names that start with "__", so such draws are dropped. With
        // repeats merged by the set as well, a metric can end with fewer labels than k began with.
        if (std::string l = randomName(3); l.substr(0, 2) != "__") labels.insert(l);
      }
      auto desc = MustDesc(name, "h", std::vector<std::string>(labels.begin(), labels.end()));
      const std::vector<std::string> values(labels.size(), "v");
      // Half of the draws give a gauge, a quarter a summary and a quarter a histogram.
      switch (rng() % 4) {
        case 0: metrics.push_back(*NewConstSummary(desc, 1, 1, {{0.5, 1}}, values)); break;
        case 1: metrics.push_back(*NewConstHistogram(desc, 1, 1, {{1, 1}}, values)); break;
        default: metrics.push_back(Gauge(desc, 1, values)); break;
      }
    }
    MetricsRegistry reg;
    ASSERT_TRUE(reg.Register(std::make_shared<FixedCollector>(metrics)).ok());
    auto gathered = reg.GatherFamilies();
    if (!gathered.ok()) continue;  // a gathering rule refused the names already
    // Counts the rounds that reach the comparison, for the check after the loop.
    ++checked;
    for (const EscapingScheme scheme : kRewriting) {
      // The number of failures expected under this scheme, worked out from EscapeName alone and so
      // independent of how CheckEscapedNames finds them.
      std::size_t want = 0;
      std::vector<std::string> familyNames;
      for (const auto& f : *gathered) {
        familyNames.push_back(EscapeName(f->name, scheme, NameKind::Metric));
        // Each family was given exactly one metric, so the descriptor of the first one holds all
        // its label names.
        const Desc& d = *f->metrics.front()->GetDesc();
        std::vector<std::string> labelNames;
        for (const LabelSlot& slot : d.SortedLabels()) {
          labelNames.push_back(EscapeName(d.LabelName(slot), scheme, NameKind::Label));
        }
        // Label names are counted within their own metric: the same written label in two families
        // is no clash. Family names, in contrast, are counted across the whole gathering below.
        want += countAlike(labelNames);
      }
      want += countAlike(familyNames);
      for (const auto& dist : *gathered) {
        if (dist->type != ValueType::Summary && dist->type != ValueType::Histogram) continue;
        for (const std::string suffix : {"_bucket", "_sum", "_count"}) {
          if (suffix == "_bucket" && dist->type == ValueType::Summary) continue;
          const std::string series = EscapeName(dist->name, scheme, NameKind::Metric) + suffix;
          for (const auto& f : *gathered) {
            if (EscapeName(f->name, scheme, NameKind::Metric) == series &&
                f->name != std::string(dist->name) + suffix) {
              ++want;
            }
          }
        }
      }
      const Status st = CheckEscapedNames(*gathered, scheme);
      std::string trace;
      // Puts all family names into the trace, since a random round cannot be understood from the
      // seed alone.
      for (const auto& f : *gathered) trace += std::string(f->name) + " ";
      SCOPED_TRACE(trace + std::string(SchemeName(scheme)));
      if (want == 0) {
        // The text after << is evaluated only when the expectation fails, so error() is not called
        // on a status that is ok.
        EXPECT_TRUE(st.ok()) << st.error().Message();
      } else if (want == 1) {
        ASSERT_FALSE(st.ok());
        // A single failure is given as its bare message. The line with the count appears from two
        // failures on, so the two branches look for different things.
        EXPECT_EQ(st.error().Message().find("error(s) occurred"), std::string::npos) << st.error().Message();
      } else {
        ASSERT_FALSE(st.ok());
        EXPECT_TRUE(st.error().Message().starts_with(std::to_string(want) + " error(s) occurred:"))
            << want << ": " << st.error().Message();
      }
    }
    EXPECT_TRUE(CheckEscapedNames(*gathered, EscapingScheme::AllowUtf8).ok());
  }
  // Guards against a test that passes by skipping: more than a third of the 3000 rounds must get
  // past the gathering rules.
  EXPECT_GT(checked, 1000);
}

}  // namespace
}  // namespace mirebeck::prom
