/*
 * Checks what Register accepts and what a gathering returns or refuses. Gathering tests send
 * handmade metrics through a FixedCollector, which describes nothing, so the rules are applied
 * while gathering. DescribingCollector does the reverse and sends only descriptors, which
 * exercises the checks at registration. Tests that keep one registry over several gatherings
 * replace the metrics in between, to see that unchanged families are reused and changed ones are
 * checked again.
 */
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <thread>

#include "prom/registry.h"
#include "prom_fixture.h"

namespace mirebeck::prom {
namespace {

using testing::FixedCollector;
using testing::Gauge;
using testing::MustDesc;
using testing::MustMetric;

// Uses a new registry for each call, so every result is that of a first gathering, with nothing to
// reuse from an earlier one.
Result<GatheredFamilies> gatherOnce(std::vector<MetricPtr> metrics) {
  MetricsRegistry reg;
  EXPECT_TRUE(reg.Register(std::make_shared<FixedCollector>(std::move(metrics))).ok());
  return reg.GatherFamilies();
}

// Each call builds a new descriptor and a new metric. Two summaries of the same name are therefore
// equal in content but are different objects, which matters where reuse depends on identity.
MetricPtr summary(const std::string& name) {
  return *NewConstSummary(MustDesc(name, "h"), 1, 1, {{0.5, 1}});
}
MetricPtr histogram(const std::string& name) {
  return *NewConstHistogram(MustDesc(name, "h"), 1, 1, {{1, 1}});
}

// In the cases with two metrics the first is accepted and sets the help and type for its name, and
// the message blames the second. A constant label l="1" and a variable label l with value "1" give
// the same label set and so count as a duplicate. Name collisions are tried in both orders,
// because the summary or histogram may arrive before or after the metric whose name it needs.
TEST(RegistryTest, GatheringRuleViolations) {
  auto m = MustDesc("m", "a", {"l"});
  auto mOtherHelp = MustDesc("m", "b", {"l"});
  auto mConst = MustDesc("m", "a", {}, {{"l", "1"}});
  auto mOtherLabel = MustDesc("m", "a", {"k"});
  auto plain = MustDesc("p", "h");
  const struct {
    const char* name;
    // Cases with a bad label name, a wrong label count, invalid UTF-8 or no descriptor construct
    // ConstMetric, and where needed Desc, directly instead of through the Must helpers.
    std::vector<MetricPtr> metrics;
    std::string want;
  } cases[] = {
      {"help differs",
       {Gauge(m, 1, {"1"}), Gauge(mOtherHelp, 1, {"2"})},
       "collected metric m label:{name:\"l\" value:\"2\"} gauge:{value:1} has help \"b\" but should have \"a\""},
      {"type differs",
       {Gauge(m, 1, {"1"}), MustMetric(m, ValueType::Counter, 1.5, {"2"})},
       "collected metric m label:{name:\"l\" value:\"2\"} counter:{value:1.5} should be a gauge"},
      {"type differs from untyped",
       {MustMetric(plain, ValueType::Untyped, 1), MustMetric(plain, ValueType::Gauge, 2)},
       "collected metric p gauge:{value:2} should be untyped"},
      {"same labels twice",
       {Gauge(m, 1, {"1"}), Gauge(m, 2, {"1"})},
       "collected metric \"m\" { label:{name:\"l\" value:\"1\"} gauge:{value:2}} was collected before with the "
       "same name and label values"},
      {"constant and variable label alike",
       {Gauge(mConst, 1), Gauge(m, 2, {"1"})},
       "collected metric \"m\" { label:{name:\"l\" value:\"1\"} gauge:{value:2}} was collected before with the "
       "same name and label values"},
      {"same name without labels",
       {Gauge(plain, 1), Gauge(plain, std::nan(""))},
       "collected metric \"p\" { gauge:{value:nan}} was collected before with the same name and label values"},
      {"label value not UTF-8",
       {std::make_shared<const ConstMetric>(m, ValueType::Gauge, 1, std::vector<std::string>{"\xff"})},
       "collected metric \"m\" { label:{name:\"l\" value:\"\\xff\"} gauge:{value:1}} has a label named \"l\" "
       "whose value is not valid UTF-8"},
      {"bad label name",
       {std::make_shared<const ConstMetric>(
           std::make_shared<const Desc>("m", "a", std::vector<std::string>{"__l"}, std::vector<LabelPair>{}),
           ValueType::Gauge, 1, std::vector<std::string>{"x"})},
       "\"__l\" is not a valid label name for metric \"m\""},
      {"label count",
       {std::make_shared<const ConstMetric>(m, ValueType::Gauge, 1, std::vector<std::string>{})},
       "collected metric m has 0 label values but its descriptor has 1 variable labels"},
      {"no descriptor",
       {std::make_shared<const ConstMetric>(nullptr, ValueType::Gauge, 1, std::vector<std::string>{})},
       "collected metric has no descriptor"},
      {"summary series after the summary",
       {summary("s"), Gauge(MustDesc("s_count", "h"), 1)},
       "collected metric named \"s_count\" collides with previously collected summary named \"s\""},
      {"histogram series after the histogram",
       {histogram("h"), Gauge(MustDesc("h_bucket", "h"), 1)},
       "collected metric named \"h_bucket\" collides with previously collected histogram named \"h\""},
      {"histogram after its series",
       {Gauge(MustDesc("h_sum", "h"), 1), histogram("h")},
       "collected histogram or summary named \"h\" collides with previously collected metric named \"h_sum\""},
      {"summary after its series",
       {Gauge(MustDesc("s_count", "h"), 1), summary("s")},
       "collected histogram or summary named \"s\" collides with previously collected metric named \"s_count\""},
  };
  for (const auto& c : cases) {
    auto got = gatherOnce(c.metrics);
    // Ends the whole test on an unexpected success, because the next line needs an error to read.
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().Message(), c.want) << c.name;
  }
}

// These cases stay just outside the rules above. Duplicates are judged by label names as well as
// values, so a="1" and b="1" may stand together. A summary does not claim the _bucket name as a
// histogram does, and a plain gauge claims no derived names such as g_count.
TEST(RegistryTest, AcceptedNearMisses) {
  auto a = MustDesc("m", "h", {"a"});
  auto b = MustDesc("m", "h", {"b"});
  const struct {
    const char* name;
    std::vector<MetricPtr> metrics;
  } cases[] = {
      {"same values, other label names", {Gauge(a, 1, {"1"}), Gauge(b, 1, {"1"})}},
      {"summary beside a _bucket series", {summary("s"), Gauge(MustDesc("s_bucket", "h"), 1)}},
      {"series names of a gauge", {Gauge(MustDesc("g", "h"), 1), Gauge(MustDesc("g_count", "h"), 1)}},
      {"label a:b and non-classic names", {Gauge(MustDesc("my.metric", "h", {"a:b", "l.x"}), 1, {"v", "w"})}},
  };
  for (const auto& c : cases) {
    auto got = gatherOnce(c.metrics);
    // The streamed operands are evaluated only when the check fails, so error() is not called on a
    // good result.
    EXPECT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
  }
}

TEST(RegistryTest, AllFailuresReportedInOrderSent) {
  auto m = MustDesc("m", "a", {"l"});
  auto z = MustDesc("z", "a");
  // Three of the five metrics break a rule: the counter for z, the second m with l="1", and the m
  // with other help. The error for z comes first although m sorts before z, so the report follows
  // the order sent and not the order of families.
  auto got = gatherOnce({Gauge(z, 1), Gauge(m, 1, {"1"}), MustMetric(z, ValueType::Counter, 1), Gauge(m, 2, {"1"}),
                         Gauge(MustDesc("m", "other", {"l"}), 3, {"2"})});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(),
            "3 error(s) occurred:\n"
            "* collected metric z counter:{value:1} should be a gauge\n"
            "* collected metric \"m\" { label:{name:\"l\" value:\"1\"} gauge:{value:2}} was collected before with "
            "the same name and label values\n"
            "* collected metric m label:{name:\"l\" value:\"2\"} gauge:{value:3} has help \"other\" but should have "
            "\"a\"");
}

// Writes each metric's labels as name=value pairs in sorted label order. With the labels {"z","a"}
// and the values {"1","x"} the result is "a=x,z=1"; a metric without labels gives an empty string.
std::vector<std::string> labelStrings(const GatheredFamily& f) {
  std::vector<std::string> out;
  for (const auto& m : f.metrics) {
    std::string s;
    for (std::size_t k = 0; k < m->GetDesc()->SortedLabels().size(); ++k) {
      if (k > 0) s += ",";
      // Two kinds of index meet here: LabelName takes the label's own index, which
      // SortedLabels()[k] supplies, while SortedLabelValue takes the sorted position k itself.
      s += std::string(m->GetDesc()->LabelName(m->GetDesc()->SortedLabels()[k])) + "=" +
           std::string(m->SortedLabelValue(k));
    }
    out.push_back(s);
  }
  return out;
}

TEST(RegistryTest, SortsFamiliesAndMetrics) {
  auto b = MustDesc("b_metric", "h", {"z", "a"});
  auto bConst = MustDesc("b_metric", "h", {"a"}, {{"y", "0"}});
  auto bNone = MustDesc("b_metric", "h");
  auto a = MustDesc("a_metric", "h");
  auto upper = MustDesc("B_metric", "h");
  // Values are compared as bytes and in the order of the sorted label names. So "10" comes before
  // "2", and the two-byte character comes after "x", which it would not do if bytes were compared
  // as signed. The constant label y takes part like any other: its "0" puts that metric ahead of
  // "10". The metric without labels comes first.
  auto got = gatherOnce({Gauge(b, 1, {"1", "x"}), Gauge(b, 1, {"2", "b"}), Gauge(bConst, 1, {"b"}), Gauge(a, 1),
                         Gauge(bNone, 1), Gauge(b, 1, {"1", "\xc3\xa9"}), Gauge(upper, 1), Gauge(b, 1, {"10", "b"})});
  ASSERT_TRUE(got.ok()) << got.error().Message();
  ASSERT_EQ(got->size(), 3u);
  // Family names sort by byte value too, so the upper-case name leads.
  EXPECT_EQ((*got)[0]->name, "B_metric");
  EXPECT_EQ((*got)[1]->name, "a_metric");
  EXPECT_EQ((*got)[2]->name, "b_metric");
  EXPECT_EQ((*got)[2]->type, ValueType::Gauge);
  EXPECT_EQ(labelStrings(*(*got)[2]), (std::vector<std::string>{
                                          "",
                                          "a=b,y=0",
                                          "a=b,z=10",
                                          "a=b,z=2",
                                          "a=x,z=1",
                                          "a=\xc3\xa9,z=1",
                                      }));
}

// Sorting takes shortcuts on the first bytes of the first two values; the
// result must equal a plain comparison of all values, whatever the lengths
// and bytes (zero bytes, values sharing long prefixes, fewer labels).
TEST(RegistryTest, SortMatchesPlainComparison) {
  // The seed is constant and the standard defines the sequence of mt19937, so each run sorts the
  // same data and a failure can be repeated.
  std::mt19937 rng(7);
  // The zero byte is built with a count, since the literal "\0" would become an empty string. The
  // last piece holds bytes above 0x7f, which expose a signed comparison.
  const std::vector<std::string> pieces = {"a", "b", std::string(1, '\0'), "\x7f", "\xc3\xa9"};
  auto randomValue = [&] {
    std::string v;
    // Joins 0 to 10 pieces, so empty values occur, and so do values longer than any short prefix a
    // sort might look at.
    for (std::size_t n = rng() % 11; n > 0; --n) v += pieces[rng() % pieces.size()];
    return v;
  };
  // All four share name and help and so form one family. Their label names are already in
  // alphabetical order, so LabelValues() has the same order as the sorted labels and can be
  // compared directly below.
  std::vector<DescPtr> descs = {MustDesc("m", "h", {"a", "b", "c"}), MustDesc("m", "h", {"a", "b"}),
                                MustDesc("m", "h", {"a"}), MustDesc("m", "h")};
  std::vector<MetricPtr> metrics;
  std::set<std::vector<std::string>> seen;
  for (int i = 0; i < 3000; ++i) {
    const DescPtr& d = descs[rng() % descs.size()];
    std::vector<std::string> values;
    for (std::size_t k = 0; k < d->VariableLabels().size(); ++k) values.push_back(randomValue());
    // The set spans all descriptors. The one without labels can only give an empty list, so it
    // contributes at most one metric.
    if (!seen.insert(values).second) continue;  // no duplicates wanted here
    metrics.push_back(Gauge(d, i, values));
  }
  auto got = gatherOnce(metrics);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  std::vector<std::vector<std::string>> want;
  for (const auto& m : metrics) want.push_back(m->LabelValues());
  // Comparing vectors goes value by value and puts a shorter list first when it is the beginning
  // of a longer one. The registry has to arrive at the same order.
  std::stable_sort(want.begin(), want.end());
  std::vector<std::vector<std::string>> order;
  for (const auto& m : (*got)[0]->metrics) order.push_back(m->LabelValues());
  EXPECT_EQ(order, want);
}

TEST(RegistryTest, EmptyRegistryGathersNothing) {
  MetricsRegistry reg;
  auto got = reg.Gather();
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->empty());
}

TEST(RegistryTest, GatherCopiesFamilies) {
  auto d = MustDesc("m", "help text", {"l"});
  MetricsRegistry reg;
  ASSERT_TRUE(reg.Register(std::make_shared<FixedCollector>(std::vector{Gauge(d, 2, {"b"}), Gauge(d, 1, {"a"})})).ok());
  auto got = reg.Gather();
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].name, "m");
  EXPECT_EQ((*got)[0].help, "help text");
  ASSERT_EQ((*got)[0].metrics.size(), 2u);
  // The metric labelled b, with value 2, was sent first; after sorting, the one labelled a, with
  // value 1, leads.
  EXPECT_EQ((*got)[0].metrics[0]->Value(), 1);
}

// Later gatherings reuse a family only while its collectors send the very
// same metrics in the same order; any change is checked afresh.
TEST(RegistryTest, RepeatedGatheringsFollowChanges) {
  auto d = MustDesc("m", "h", {"l"});
  auto other = MustDesc("n", "h");
  auto one = Gauge(d, 1, {"1"});
  auto two = Gauge(d, 2, {"2"});
  // two is sent before one, so the order sent differs from the sorted order, and a reused family
  // has to keep the sorted one.
  auto col = std::make_shared<FixedCollector>(std::vector{two, one, Gauge(other, 5)});
  MetricsRegistry reg;
  ASSERT_TRUE(reg.Register(col).ok());

  auto first = reg.GatherFamilies();
  ASSERT_TRUE(first.ok());
  auto again = reg.GatherFamilies();
  ASSERT_TRUE(again.ok());
  ASSERT_EQ(again->size(), 2u);
  // Compares addresses: the second gathering must hand out the same family object, not an equal
  // copy.
  EXPECT_EQ((*again)[0].get(), (*first)[0].get());
  EXPECT_EQ((*again)[0]->metrics[0].get(), one.get());

  // The added gauge repeats the label value "1" of one. A family that passed before must not
  // escape the duplicate check once its metrics have changed.
  col->Set({two, one, Gauge(d, 3, {"1"}), Gauge(other, 5)});
  auto dup = reg.GatherFamilies();
  ASSERT_FALSE(dup.ok());
  EXPECT_NE(dup.error().Message().find("was collected before"), std::string::npos);

  // The same two metrics in another order, directly after a failed gathering. The registry must
  // recover, and family n, which is no longer sent, must be gone from the result.
  col->Set({one, two});
  auto fewer = reg.GatherFamilies();
  ASSERT_TRUE(fewer.ok());
  ASSERT_EQ(fewer->size(), 1u);
  EXPECT_EQ((*fewer)[0]->metrics.size(), 2u);

  // The new label value "3" sorts last, so the added metric is expected at index 2.
  col->Set({two, one, Gauge(d, 3, {"3"})});
  auto more = reg.GatherFamilies();
  ASSERT_TRUE(more.ok());
  EXPECT_EQ((*more)[0]->metrics.size(), 3u);
  EXPECT_EQ((*more)[0]->metrics[2]->Value(), 3);
}

// A family that collides only with a family that appears later is caught
// even when it comes from the reuse path.
TEST(RegistryTest, CollisionWithReusedFamily) {
  auto col = std::make_shared<FixedCollector>(std::vector{summary("s")});
  MetricsRegistry reg;
  ASSERT_TRUE(reg.Register(col).ok());
  ASSERT_TRUE(reg.GatherFamilies().ok());
  // A different object from the summary registered at the start, although its contents are equal.
  auto s = summary("s");
  // A summary named s claims the name s_sum, so the added gauge collides with it.
  col->Set({s, Gauge(MustDesc("s_sum", "h"), 1)});
  ASSERT_TRUE(reg.GatherFamilies().ok() == false);
  // The same summary object is sent alone again and must pass, so the failed gathering may leave
  // no trace of the collision behind.
  col->Set({s});
  EXPECT_TRUE(reg.GatherFamilies().ok());
}

// Counterpart of FixedCollector: hands the registry descriptors to check during Register and sends
// no metrics when collected.
class DescribingCollector final : public MetricSource {
 public:
  explicit DescribingCollector(std::vector<DescPtr> descs) : descs_(std::move(descs)) {}
  void Describe(DescSink& sink) override {
    for (auto& d : descs_) sink.Send(d);
  }
  void Collect(MetricSink&) override {}

 private:
  std::vector<DescPtr> descs_;
};

TEST(RegistryTest, RegisterRefusesClashes) {
  MetricsRegistry reg;
  // A collector without descriptors gives the registry nothing to compare. A second such collector
  // is therefore accepted, and only registering the same object again counts as a duplicate.
  auto unchecked = std::make_shared<FixedCollector>();
  ASSERT_TRUE(reg.Register(unchecked).ok());
  EXPECT_TRUE(reg.Register(std::make_shared<FixedCollector>()).ok());
  auto again = reg.Register(unchecked);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Message(), "duplicate metrics collector registration attempted");
  EXPECT_FALSE(reg.Register(nullptr).ok());

  // Constant label values belong to a descriptor's identity. With c="1" registered, the same name
  // with c="2" is accepted, while a separate but equal descriptor with c="1" is refused.
  auto a = MustDesc("a", "h", {"x"}, {{"c", "1"}});
  ASSERT_TRUE(reg.Register(std::make_shared<DescribingCollector>(std::vector{a})).ok());
  EXPECT_TRUE(
      reg.Register(std::make_shared<DescribingCollector>(std::vector{MustDesc("a", "h", {"x"}, {{"c", "2"}})})).ok());
  auto same = reg.Register(std::make_shared<DescribingCollector>(std::vector{MustDesc("a", "h", {"x"}, {{"c", "1"}})}));
  ASSERT_FALSE(same.ok());
  EXPECT_EQ(same.error().Message(),
            "descriptor Desc{fqName: \"a\", help: \"h\", constLabels: {c=\"1\"}, variableLabels: {x}} already exists "
            "with the same fully-qualified name and const label values");
  // c="3" is not taken yet, so the refusal comes from the help string alone: descriptors of one
  // name must agree on help and label names.
  auto otherHelp =
      reg.Register(std::make_shared<DescribingCollector>(std::vector{MustDesc("a", "other", {"x"}, {{"c", "3"}})}));
  ASSERT_FALSE(otherHelp.ok());
  EXPECT_NE(otherHelp.error().Message().find("different label names or a different help string"), std::string::npos);
  // Desc is constructed directly, so that the empty name gets as far as the check inside Register.
  auto bad = reg.Register(std::make_shared<DescribingCollector>(
      std::vector{std::make_shared<const Desc>("", "h", std::vector<std::string>{}, std::vector<LabelPair>{})}));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "\"\" is not a valid metric name");
}

TEST(RegistryTest, ConcurrentGatherings) {
  auto d = MustDesc("m", "h", {"l"});
  std::vector<MetricPtr> setA, setB;
  for (int i = 0; i < 200; ++i) {
    // The labels run from 0 to 199 in one set and from 801 to 1000 in the other. Both hold 200
    // metrics without duplicates, so a gathering must find 200 whichever set it meets.
    setA.push_back(Gauge(d, i, {std::to_string(i)}));
    setB.push_back(Gauge(d, -i, {std::to_string(1000 - i)}));
  }
  auto col = std::make_shared<FixedCollector>(setA);
  MetricsRegistry reg;
  ASSERT_TRUE(reg.Register(col).ok());
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        auto got = reg.GatherFamilies();
        // The threads only count failures, and the check runs after they have joined. Index 0
        // stays family m throughout, since the names registered meanwhile begin with x and sort
        // after it.
        if (!got.ok() || got->size() < 1 || (*got)[0]->metrics.size() != 200) ++failures;
      }
    });
  }
  // Runs alongside the gathering threads, swapping the metric set and registering a new collector
  // in each round. The names x0 to x49 differ, so they do not clash with one another.
  threads.emplace_back([&] {
    for (int i = 0; i < 50; ++i) {
      col->Set(i % 2 == 0 ? setB : setA);
      (void)reg.Register(
          std::make_shared<FixedCollector>(std::vector{Gauge(MustDesc("x" + std::to_string(i), "h"), 1)}));
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto last = reg.GatherFamilies();
  ASSERT_TRUE(last.ok());
  // Family m plus the fifty families x0 to x49.
  EXPECT_EQ(last->size(), 51u);
}

}  // namespace
}  // namespace mirebeck::prom
