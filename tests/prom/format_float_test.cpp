/*
 * Checks the text that FloatString makes of a double, first against written-out strings and then
 * by parsing it back.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "prom/format_float.h"

namespace mirebeck::prom {
namespace {

// Plain digits run from 0.0001 to 999999; 1000000 becomes 1e+06 and 0.00001 becomes 1e-05.
// Exponents carry a sign and at least two digits, and negative zero loses its sign. The literal
// 9007199254740993.0 is no double and rounds to ...992 before the call.
TEST(FormatFloatTest, WritesShortestRoundTripLayout) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double value;
    const char* want;
  } cases[] = {
      {1, "1"},
      {0, "0"},
      {-0.0, "0"},
      {-1, "-1"},
      {std::nan(""), "NaN"},
      {inf, "+Inf"},
      {-inf, "-Inf"},
      {100, "100"},
      {123456, "123456"},
      {999999, "999999"},
      {-999999, "-999999"},
      {1000000, "1e+06"},
      {1234567, "1.234567e+06"},
      {1458255915, "1.458255915e+09"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {0.1, "0.1"},
      {1.5, "1.5"},
      {1.0 / 3, "0.3333333333333333"},
      {-2.5e-7, "-2.5e-07"},
      {5e-324, "5e-324"},
      {1e100, "1e+100"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {-std::numeric_limits<double>::max(), "-1.7976931348623157e+308"},
      {9007199254740993.0, "9.007199254740992e+15"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FloatString(c.value), c.want) << c.want;
  }
}

TEST(FormatFloatTest, ValuesReadBackExactly) {
  for (double v : {0.1, 2.0 / 3, 1e-300, 123456.789, 4.35e21, -7e-9}) {
    const std::string text = FloatString(v);
    // Exact equality, with no tolerance: text that parses to a neighbouring double fails.
    EXPECT_EQ(std::stod(text), v) << text;
  }
}

}  // namespace
}  // namespace mirebeck::prom
