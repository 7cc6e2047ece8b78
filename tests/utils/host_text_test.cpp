// Tables for the host text helpers: white space, integer conversions, lower
// case, UTF-8 repair and ASCII case folding.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "utils/ascii.h"
#include "utils/lower_case.h"
#include "utils/number.h"
#include "utils/quote.h"
#include "utils/space.h"
#include "utils/utf8.h"

namespace mirebeck::utils {
namespace {

TEST(SpaceTest, TrimsUnicodeSpaceButNotBrokenBytes) {
  // A space is known by its whole encoding: U+00A0 is the two bytes C2 A0, so a lone C2 or a lone
  // A0 is ordinary text and stays.
  const std::pair<std::string, std::string> cases[] = {
      {"\u2003\t a b \u00a0\u3000\r", "a b"},
      {"\u0085x\u2028", "x"},
      {" \xc2", "\xc2"},
      {"\xa0 x", "\xa0 x"},
      {"x\xc2\xa0\x80", "x\xc2\xa0\x80"},  // a stray byte after a space ends the trim
      {"  ", ""},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(TrimSpace(in), want) << Quote(in);
}

TEST(SpaceTest, SplitsAtRunsOfUnicodeSpace) {
  // Runs of space give no empty fields, not even at the ends of the text.
  const std::pair<std::string, std::vector<std::string_view>> cases[] = {
      {"", {}},
      {" \t\n", {}},
      {"a", {"a"}},
      {"  1\t2 \u00a0 3\n", {"1", "2", "3"}},
      {"a\xff b", {"a\xff", "b"}},  // invalid bytes belong to the field
      {"x\u3000y", {"x", "y"}},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(SplitFields(in), want) << Quote(in);

  // NextField moves pos past the field it returns. Since a run of spaces yields no empty field, an
  // empty result can serve as the end mark.
  std::size_t pos = 0;
  const std::string_view line = "m 1 \t 2";
  EXPECT_EQ(NextField(line, pos), "m");
  EXPECT_EQ(NextField(line, pos), "1");
  EXPECT_EQ(NextField(line, pos), "2");
  EXPECT_EQ(NextField(line, pos), "");
}

TEST(NumberTest, ConvertsWithinSixtyFourBits) {
  EXPECT_EQ(*ParseUint64("18446744073709551615", 10), UINT64_MAX);
  EXPECT_EQ(*ParseUint64("fF", 16), 255u);
  EXPECT_EQ(*ParseInt64("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(*ParseInt64("+42"), 42);

  // The unsigned form takes neither a sign nor a base prefix, even when the base is 16. The last
  // value is one above the maximum and gets a range error, not a syntax error.
  const std::pair<Result<std::uint64_t>, std::string> unsignedErrors[] = {
      {ParseUint64("", 10), R"(parsing "": invalid syntax)"},
      {ParseUint64("+1", 10), R"(parsing "+1": invalid syntax)"},
      {ParseUint64("0x1", 16), R"(parsing "0x1": invalid syntax)"},
      {ParseUint64("ff", 10), R"(parsing "ff": invalid syntax)"},
      {ParseUint64("1 0", 10), R"(parsing "1 0": invalid syntax)"},
      {ParseUint64("18446744073709551616", 10), R"(parsing "18446744073709551616": value out of range)"},
  };
  for (const auto& [got, want] : unsignedErrors) {
    ASSERT_FALSE(got.ok()) << want;
    EXPECT_EQ(got.error().Message(), want);
  }
  // 9223372036854775808 is out of range although its negative is accepted above. In the last row
  // the digits overflow before the x is reached, yet the syntax error wins, so parsing may not
  // stop at the overflow.
  const std::pair<Result<std::int64_t>, std::string> signedErrors[] = {
      {ParseInt64("-"), R"(parsing "-": invalid syntax)"},
      {ParseInt64("1.0"), R"(parsing "1.0": invalid syntax)"},
      {ParseInt64(" 1"), R"(parsing " 1": invalid syntax)"},
      {ParseInt64("9223372036854775808"), R"(parsing "9223372036854775808": value out of range)"},
      {ParseInt64("99999999999999999999x"), R"(parsing "99999999999999999999x": invalid syntax)"},
  };
  for (const auto& [got, want] : signedErrors) {
    ASSERT_FALSE(got.ok()) << want;
    EXPECT_EQ(got.error().Message(), want);
  }
}

TEST(LowerCaseTest, LowersAndComparesUnicodeText) {
  EXPECT_EQ(LowerUnicode("Hit-Rate.X"), "hit-rate.x");
  // An invalid byte is replaced by U+FFFD, whose UTF-8 form is EF BF BD, so the result can be
  // longer than the input.
  EXPECT_EQ(LowerUnicode("bad\xff"), "bad\xef\xbf\xbd");
  EXPECT_TRUE(LowerEquals("ENFORCING", "enforcing"));
  // U+0130 and U+212A lower to the plain ASCII letters i and k. The texts are therefore equal
  // although their byte lengths differ, which rules out comparing lengths first.
  EXPECT_TRUE(LowerEquals("D\u0130SABLED", "disabled"));
  EXPECT_TRUE(LowerEquals("\u212Aey", "key"));
  EXPECT_FALSE(LowerEquals("enforcing ", "enforcing"));
  EXPECT_FALSE(LowerEquals("enforc\xff", "enforcing"));
}

TEST(Utf8Test, RepairsAndDecodesTheLastRune) {
  EXPECT_EQ(ValidUtf8("ok \u00e9"), "ok \u00e9");
  // The literal is split because a hex escape takes every hex digit that follows it, and b is one.
  // Each of the two broken bytes gets its own replacement character.
  EXPECT_EQ(ValidUtf8("a\xff\xfe"
                      "b"),
            "a\ufffd\ufffdb");
  EXPECT_EQ(DecodeLastRune("x\u00e9").size, 2u);
  // A lead byte with nothing after it decodes as kRuneError of size 1, so a loop stepping back by
  // size still moves on. Size 0 is the answer for empty text.
  EXPECT_EQ(DecodeLastRune("x\xc3").size, 1u);
  EXPECT_EQ(DecodeLastRune("x\xc3").rune, kRuneError);
  EXPECT_EQ(DecodeLastRune("").size, 0u);
}

TEST(AsciiTest, FoldsOnlyAsciiLetters) {
  EXPECT_TRUE(EqualFoldAscii("Content-Length", "content-length"));
  EXPECT_TRUE(EqualFoldAscii("INF", "inf"));
  EXPECT_FALSE(EqualFoldAscii("inf", "infinity"));
  // These are the two cases of one accented letter. Their last bytes differ by 0x20, just as ASCII
  // cases do, so a fold that ignored that bit without checking for a letter would wrongly call
  // them equal.
  EXPECT_FALSE(EqualFoldAscii("\xc3\x89", "\xc3\xa9"));
}

}  // namespace
}  // namespace mirebeck::utils
