/*
 * Pins which names count as classic and what each escaping scheme writes for a name. Rows pair an
 * input with the exact text wanted, and a failing row prints its input. The classic checks come
 * first, because a name that passes them is written unchanged by the rewriting schemes. The last
 * test ties each scheme to its name in both directions.
 */
#include <gtest/gtest.h>

#include "prom/escape.h"

namespace mirebeck::prom {
namespace {

TEST(EscapeTest, ClassicNames) {
  const struct {
    const char* name;
    bool metric;
    bool label;
  } cases[] = {
      {"node_cpu", true, true}, {"_x", true, true},    {"node:cpu", true, false},
      {":x", true, false},      {"a1", true, true},    {"1a", false, false},
      {"", false, false},       {"a.b", false, false}, {"h\xc3\xa9llo", false, false},
      {"a-b", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsClassicMetricName(c.name), c.metric) << c.name;
    EXPECT_EQ(IsClassicLabelName(c.name), c.label) << c.name;
  }
}

TEST(EscapeTest, SchemesOnMetricNames) {
  // The dots and values schemes double an underscore only when the name needs escaping:
  // "my_metric.total" gives "my__metric_dot_total", yet "node_cpu" stays as it is. Values also
  // puts "U__" in front and writes the code point in hex, and the byte 0xff, which is not valid
  // UTF-8, comes out as fffd.
  const struct {
    const char* name;
    const char* underscores;
    const char* dots;
    const char* values;
  } cases[] = {
      {"my.metric", "my_metric", "my_dot_metric", "U__my_2e_metric"},
      {"my_metric.total", "my_metric_total", "my__metric_dot_total", "U__my__metric_2e_total"},
      {"1abc", "_abc", "__abc", "U___31_abc"},
      {"h\xc3\xa9llo", "h_llo", "h__llo", "U__h_e9_llo"},
      {"a-b/c", "a_b_c", "a__b__c", "U__a_2d_b_2f_c"},
      {"\xe2\x82\xac", "_", "__", "U___20ac_"},
      {"node:cpu", "node:cpu", "node:cpu", "node:cpu"},
      {"node_cpu", "node_cpu", "node_cpu", "node_cpu"},
      {"a\xff", "a_", "a__", "U__a_fffd_"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EscapeName(c.name, EscapingScheme::Underscores, NameKind::Metric), c.underscores) << c.name;
    EXPECT_EQ(EscapeName(c.name, EscapingScheme::Dots, NameKind::Metric), c.dots) << c.name;
    EXPECT_EQ(EscapeName(c.name, EscapingScheme::Values, NameKind::Metric), c.values) << c.name;
    EXPECT_EQ(EscapeName(c.name, EscapingScheme::AllowUtf8, NameKind::Metric), c.name) << c.name;
  }
}

// ":" is classic in metric names only: a label name holding it is escaped.
TEST(EscapeTest, ColonInLabelNamesIsEscaped) {
  EXPECT_EQ(EscapeName("a:b", EscapingScheme::Underscores, NameKind::Label), "a_b");
  EXPECT_EQ(EscapeName("a:b", EscapingScheme::Dots, NameKind::Label), "a__b");
  EXPECT_EQ(EscapeName("a:b", EscapingScheme::Values, NameKind::Label), "U__a_3a_b");
  EXPECT_EQ(EscapeName("a:b", EscapingScheme::Underscores, NameKind::Metric), "a:b");
}

TEST(EscapeTest, SchemeNames) {
  for (auto s :
       {EscapingScheme::AllowUtf8, EscapingScheme::Underscores, EscapingScheme::Dots, EscapingScheme::Values}) {
    EXPECT_EQ(ParseScheme(SchemeName(s)), s);
  }
  EXPECT_FALSE(ParseScheme("bogus"));
  // Scheme names are matched by exact case.
  EXPECT_FALSE(ParseScheme("Underscores"));
  EXPECT_FALSE(ParseScheme(""));
}

}  // namespace
}  // namespace mirebeck::prom
