/*
 * Checks ParseSize, which turns text such as "10 MiB" into a signed 64-bit byte count or an error
 * with an exact message. One table holds accepted texts and one rejected texts, and further cases
 * probe the upper end of the range.
 */
#include "logger/size.h"

#include <gtest/gtest.h>

namespace mirebeck::logger {
namespace {

TEST(ParseSizeTest, Sizes) {
  struct Case {
    const char* text;
    std::int64_t want;
  };
  // Units ignore case; with an "i" they are powers of 1024, without it powers of 1000. Fractions
  // of a byte are cut off, so 1.9999 gives 1, and the last row, far below one byte, gives 0 and no
  // error.
  const Case cases[] = {
      {"10MB", 10000000},
      {"10MiB", 10485760},
      {"10 MiB", 10485760},
      {"1.5k", 1500},
      {"1,000", 1000},
      {"1,000.5 kb", 1000500},
      {"0", 0},
      {"7", 7},
      {"7b", 7},
      {"7 B ", 7},
      {"2Ki", 2048},
      {"1gib", 1073741824},
      {"3G", 3000000000},
      {"1t", 1000000000000},
      {"1Ti", 1099511627776},
      {"1pb", 1000000000000000},
      {"1Pi", 1125899906842624},
      {"9e", 9000000000000000000},
      {"1EiB", 1152921504606846976},
      {"1.9999", 1},
      {".5k", 500},
      {"0."
       "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "0000000000000000000000000000000000000000000000000000000000000000000000000000000000001k",
       0},
  };
  for (const Case& c : cases) {
    auto got = ParseSize(c.text);
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(ParseSizeTest, Errors) {
  struct Case {
    const char* text;
    const char* want;
  };
  // The number must start at the first character, so a leading space or minus is refused. An
  // unknown unit is reported in lower case, the other errors quote the text as given. 8Ei is
  // exactly 2^63, one more than the signed maximum.
  const Case cases[] = {
      {"10XB", "unhandled size name: xb"},
      {"10 M B", "unhandled size name: m b"},
      {"5kbit", "unhandled size name: kbit"},
      {"MB", "invalid size \"MB\": no leading number"},
      {"", "invalid size \"\": no leading number"},
      {" 10MB", "invalid size \" 10MB\": no leading number"},
      {"-5MB", "invalid size \"-5MB\": no leading number"},
      {",", "invalid size \",\": no leading number"},
      {"1.2.3k", "invalid size \"1.2.3k\": malformed number \"1.2.3\""},
      {".", "invalid size \".\": malformed number \".\""},
      // 2^63 bytes and more do not fit the signed limit.
      {"8Ei", "too large: 8Ei"},
      {"9223372036854775808", "too large: 9223372036854775808"},
      {"18446744073709551616", "too large: 18446744073709551616"},
      {"10EB", "too large: 10EB"},
  };
  for (const Case& c : cases) {
    auto got = ParseSize(c.text);
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_EQ(got.error().Message(), c.want) << c.text;
  }
  // 400 digits exceed even the range of a double, yet the answer must be the ordinary "too large"
  // with the complete text.
  auto huge = ParseSize(std::string(400, '9'));
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.error().Message(), "too large: " + std::string(400, '9'));
}

TEST(ParseSizeTest, LargestThatFits) {
  auto got = ParseSize("7Ei");
  ASSERT_TRUE(got.ok());
  // 7 * 2^60 is below 2^63, while 8Ei is not. The shift starts from a 64-bit one because 1 << 60
  // would overflow an int.
  EXPECT_EQ(*got, 7 * (std::int64_t{1} << 60));
}

}  // namespace
}  // namespace mirebeck::logger
