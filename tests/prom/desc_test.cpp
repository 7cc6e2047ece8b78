/*
 * Checks the rules a descriptor puts on metric and label names, and how metrics built on a
 * descriptor pair their values with its labels. Invalid input is expected back as an error result
 * whose exact text is compared, so rewording a message in the library breaks these tables.
 * Descriptors come first, then plain metrics, then summaries and histograms, which add a
 * distribution and reserve a label name of their own.
 */
#include <gtest/gtest.h>

#include "prom/desc.h"
#include "prom/metric.h"

namespace mirebeck::prom {
namespace {

TEST(DescTest, NamingRules) {
  const struct {
    std::string name;
    std::vector<std::string> labels;
    std::vector<LabelPair> constLabels;
    // Bytes that are not valid UTF-8 are expected in escaped form: the single byte 0xff in a name
    // shows up in the message as the four characters \xff.
    std::string want;  // "" for success
  } cases[] = {
      {"node_x", {"a"}, {{"b", "v"}}, ""},
      {"my.metric-\xc3\xa9", {"l.x"}, {{"a:b", "v"}}, ""},
      {"", {}, {}, "\"\" is not a valid metric name"},
      {"bad\xff", {}, {}, "\"bad\\xff\" is not a valid metric name"},
      {"m", {""}, {}, "\"\" is not a valid label name for metric \"m\""},
      {"m", {"__x"}, {}, "\"__x\" is not a valid label name for metric \"m\""},
      {"m", {}, {{"__y", "v"}}, "\"__y\" is not a valid label name for metric \"m\""},
      {"m", {"l\xfe"}, {}, "\"l\\xfe\" is not a valid label name for metric \"m\""},
      {"m", {}, {{"a", "v\xc3"}}, "label value \"v\\xc3\" is not valid UTF-8"},
      // The name is checked before the labels, label names before values.
      {"", {"__x"}, {}, "\"\" is not a valid metric name"},
      {"m", {"__x"}, {{"a", "\xff"}}, "\"__x\" is not a valid label name for metric \"m\""},
      {"m", {"a"}, {{"a", "v"}}, "duplicate label names in constant and variable labels for metric \"m\""},
      {"m", {"a", "a"}, {}, "duplicate label names in constant and variable labels for metric \"m\""},
  };
  for (const auto& c : cases) {
    auto d = Desc::New(c.name, "help", c.labels, c.constLabels);
    if (c.want.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a successful result.
      EXPECT_TRUE(d.ok()) << c.name << ": " << d.error().Message();
    } else {
      ASSERT_FALSE(d.ok()) << c.name;
      EXPECT_EQ(d.error().Message(), c.want);
    }
  }
}

// Constant and variable labels share one order by name, whatever order they were passed in: zeta,
// alpha and mid, beta become alpha, beta, mid, zeta.
TEST(DescTest, LabelsMergedInNameOrder) {
  auto d = Desc::New("m", "h", {"zeta", "alpha"}, {{"mid", "1"}, {"beta", "2"}});
  ASSERT_TRUE(d.ok());
  EXPECT_EQ((*d)->ConstLabels(), (std::vector<LabelPair>{{"beta", "2"}, {"mid", "1"}}));
  std::vector<std::string> names;
  for (const auto& slot : (*d)->SortedLabels()) names.emplace_back((*d)->LabelName(slot));
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "beta", "mid", "zeta"}));

  // Values follow the order in which the variable labels were declared, not the sorted one: "z"
  // belongs to zeta and "a" to alpha. Read by sorted position, with the constants filled in, they
  // give a, 2, 1, z.
  auto m = NewConstMetric(*d, ValueType::Gauge, 1, {"z", "a"});
  ASSERT_TRUE(m.ok());
  std::vector<std::string> values;
  for (std::size_t k = 0; k < names.size(); ++k) values.emplace_back((*m)->SortedLabelValue(k));
  EXPECT_EQ(values, (std::vector<std::string>{"a", "2", "1", "z"}));
}

// A descriptor built without New() carries the error New() would report.
TEST(DescTest, DirectlyBuiltDescriptorKnowsItsFault) {
  // The constructor has no result to return, so the fault has to be asked for through Invalid(),
  // which is null for a valid descriptor.
  Desc bad("m", "h", {"__x"}, {});
  ASSERT_NE(bad.Invalid(), nullptr);
  EXPECT_EQ(bad.Invalid()->Message(), "\"__x\" is not a valid label name for metric \"m\"");
  EXPECT_EQ(Desc("m", "h", {"x"}, {}).Invalid(), nullptr);
}

TEST(DescTest, BuildFQName) {
  EXPECT_EQ(BuildFQName("node", "sysctl", "x"), "node_sysctl_x");
  EXPECT_EQ(BuildFQName("node", "", "x"), "node_x");
  // An empty last part empties the whole name, while an empty middle part is just left out along
  // with its underscore.
  EXPECT_EQ(BuildFQName("node", "sub", ""), "");
}

TEST(MetricTest, ConstructionErrors) {
  auto d = *Desc::New("m", "h", {"a", "b"});
  const struct {
    std::vector<std::string> values;
    std::string want;
  } cases[] = {
      {{"x"},
       "inconsistent label cardinality: expected 2 label values but got 1 in Desc{fqName: \"m\", help: \"h\", "
       "constLabels: {}, variableLabels: {a,b}}"},
      {{"x", "y", "z"},
       "inconsistent label cardinality: expected 2 label values but got 3 in Desc{fqName: \"m\", help: \"h\", "
       "constLabels: {}, variableLabels: {a,b}}"},
      {{"x", "\xc0\xaf"}, "label value \"\\xc0\\xaf\" is not valid UTF-8"},
  };
  // The last row has the right number of values, so it gets past the count check and fails on its
  // bytes alone.
  for (const auto& c : cases) {
    auto m = NewConstMetric(d, ValueType::Gauge, 1, c.values);
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().Message(), c.want);
  }
  EXPECT_FALSE(NewConstMetric(nullptr, ValueType::Gauge, 1).ok());
  // The label count is correct here, so the refusal comes from the value type: a summary needs
  // NewConstSummary.
  EXPECT_FALSE(NewConstMetric(d, ValueType::Summary, 1, {"x", "y"}).ok());

  auto ok = NewConstMetric(d, ValueType::Counter, 2.5, {"x", "y"});
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ((*ok)->Type(), ValueType::Counter);
  EXPECT_EQ((*ok)->Value(), 2.5);
  EXPECT_EQ((*ok)->LabelValues(), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ((*ok)->GetDistribution(), nullptr);
}

TEST(MetricTest, SummaryAndHistogram) {
  auto s = NewConstSummary(*Desc::New("s", "h", {"a"}), 3, 1.5, {{0.9, 2}, {0.5, 1}}, {"x"});
  ASSERT_TRUE(s.ok());
  ASSERT_NE((*s)->GetDistribution(), nullptr);
  EXPECT_EQ((*s)->GetDistribution()->count, 3u);
  ASSERT_EQ((*s)->GetDistribution()->quantiles.size(), 2u);
  // The quantiles were passed as 0.9, 0.5 and come out ascending, so the first is 0.5.
  EXPECT_EQ((*s)->GetDistribution()->quantiles[0].quantile, 0.5);

  auto q = NewConstSummary(*Desc::New("s", "h", {"quantile"}), 1, 1, {}, {"x"});
  ASSERT_FALSE(q.ok());
  EXPECT_EQ(q.error().Message(), "\"quantile\" is not allowed as label name in summaries");
  // The reserved name is refused among constant labels too; the summary above had it as a variable
  // label.
  auto le = NewConstHistogram(*Desc::New("h", "h", {}, {{"le", "1"}}), 1, 1, {});
  ASSERT_FALSE(le.ok());
  EXPECT_EQ(le.error().Message(), "\"le\" is not allowed as label name in histograms");
}

}  // namespace
}  // namespace mirebeck::prom
