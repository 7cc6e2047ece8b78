// Tables for the text helpers: durations, paths, host and port, quoting and
// JSON strings.
#include <gtest/gtest.h>

#include "utils/duration.h"
#include "utils/host_port.h"
#include "utils/path.h"
#include "utils/quote.h"
#include "utils/utf8.h"

namespace mirebeck::utils {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(DurationTest, FormatsLikeTheConventionalShortForm) {
  // Below one second a single unit with a fraction is used; from one second on, hours, minutes and
  // seconds, with zero parts kept after the first (168h0m0s). INT64_MIN has no positive
  // counterpart in 64 signed bits, so the formatter cannot simply negate it.
  const std::pair<Duration, std::string> cases[] = {
      {nanoseconds(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(1500), "1.5\u00b5s"},
      {milliseconds(500), "500ms"},
      {nanoseconds(1234567), "1.234567ms"},
      {seconds(1), "1s"},
      {seconds(90), "1m30s"},
      {hours(168), "168h0m0s"},
      {milliseconds(-1500), "-1.5s"},
      {nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& [d, text] : cases) EXPECT_EQ(FormatDuration(d), text) << d.count();
}

TEST(DurationTest, ParsesUnitsFractionsAndRejectsWithClearTexts) {
  // Zero is the one number here that needs no unit. Digits may be missing before the point, as in
  // +.5s, but not on both sides, as .s below shows.
  const std::pair<std::string, Duration> good[] = {
      {"1s", seconds(1)},          {"500ms", milliseconds(500)},
      {"1m30s", seconds(90)},      {"1.5h", std::chrono::minutes(90)},
      {"0", Duration(0)},          {"-2us", nanoseconds(-2000)},
      {"+.5s", milliseconds(500)}, {"1\u00b5s", nanoseconds(1000)},
      {"168h", hours(168)},
  };
  for (const auto& [text, d] : good) {
    auto r = ParseDuration(text);
    ASSERT_TRUE(r.ok()) << text << ": " << r.error().Message();
    EXPECT_EQ(r->count(), d.count()) << text;
  }
  // Overflow shares the text of a syntax error. 9999999999999999999 is already above INT64_MAX,
  // while 3000000 fits and only its product, about 1.08e19 nanoseconds, does not.
  const std::pair<std::string, std::string> bad[] = {
      {"", "time: invalid duration \"\""},
      {"abc", "time: invalid duration \"abc\""},
      {"1", "time: missing unit in duration \"1\""},
      {"1d", "time: unknown unit \"d\" in duration \"1d\""},
      {".s", "time: invalid duration \".s\""},
      {"9999999999999999999h", "time: invalid duration \"9999999999999999999h\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
  };
  for (const auto& [text, msg] : bad) {
    auto r = ParseDuration(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().Message(), msg);
  }
}

TEST(PathTest, CleanAndJoin) {
  // A ".." at the root is dropped, since nothing lies above it, but one that climbs out of a
  // relative path is kept: a/../.. becomes "..". An empty result is written as a dot.
  const std::pair<std::string, std::string> clean[] = {
      {"", "."},       {"/", "/"},        {"//a//b/", "/a/b"}, {"/a/./b/../c", "/a/c"},
      {"/../x", "/x"}, {"a/../..", ".."}, {"./", "."},
  };
  for (const auto& [in, out] : clean) EXPECT_EQ(CleanPath(in), out) << in;
  EXPECT_EQ(JoinPath("/proc", "sys/fs/file-nr"), "/proc/sys/fs/file-nr");
  // A leading slash in the second part does not restart at the root, and an empty first part adds
  // no slash, so "a" stays relative.
  EXPECT_EQ(JoinPath("/proc/", "/sys//fs"), "/proc/sys/fs");
  EXPECT_EQ(JoinPath("", "a"), "a");
  EXPECT_EQ(DirName("/var/log/x.log"), "/var/log");
  EXPECT_EQ(DirName("x.log"), ".");
  EXPECT_EQ(BaseName("/usr/bin/mirebeck"), "mirebeck");
  EXPECT_EQ(BaseName("/a/b/"), "b");
}

TEST(HostPortTest, IPv6LiteralsAreBracketedOnceAndOtherHostsStayAsWritten) {
  struct Case {
    std::string host, unbracketed, joined;
  };
  const Case cases[] = {
      {"0.0.0.0", "0.0.0.0", "0.0.0.0:9126"},
      {"localhost", "localhost", "localhost:9126"},
      {"", "", ":9126"},
      {"::1", "::1", "[::1]:9126"},
      {"[::1]", "::1", "[::1]:9126"},
      {"[fe80::1%eth0]", "fe80::1%eth0", "[fe80::1%eth0]:9126"},
      {"[127.0.0.1]", "127.0.0.1", "127.0.0.1:9126"},
      // Unbalanced brackets are no bracketed form: the text stays, and fails later as a host.
      {"[::1", "[::1", "[[::1]:9126"},
      {"[", "[", "[:9126"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UnbracketHost(c.host), c.unbracketed) << c.host;
    EXPECT_EQ(JoinHostPort(c.host, "9126"), c.joined) << c.host;
  }
}

TEST(QuoteTest, QuotesLikeTheConventionalQuotedString) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"line\n\ttab\r", R"("line\n\ttab\r")"},
      {std::string("\x01\x7f", 2), R"("\x01\x7f")"},
      {"h\xc3\xa9llo", "\"h\xc3\xa9llo\""},
      {"bad\xff", R"("bad\xff")"},
      {"\xc2\xa0", R"("\u00a0")"},
      {"\xe2\x80\x8b", R"("\u200b")"},
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(Quote(in), out);
}

TEST(QuoteTest, JsonStringsEscapeHtmlSensitiveCharacters) {
  EXPECT_EQ(JsonString("a<b>&c"), R"("a\u003cb\u003e\u0026c")");
  EXPECT_EQ(JsonString("q\"\\\n\x01"), R"("q\"\\\n\u0001")");
  // U+2028 is valid inside a JSON string, but older JavaScript treats it as a line end, so it is
  // escaped as well.
  EXPECT_EQ(JsonString("\xe2\x80\xa8"), R"("\u2028")");
  // JSON has no escape for a raw byte, so an invalid one becomes U+FFFD here, where Quote would
  // keep its value as \xff.
  EXPECT_EQ(JsonString("x\xff"), R"("x\ufffd")");
}

TEST(Utf8Test, RejectsOverlongSurrogatesAndTruncation) {
  EXPECT_TRUE(IsValidUtf8("h\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"));
  // In order: a slash encoded in two bytes instead of one, the surrogate U+D800, U+110000 just
  // past the last code point, a cut three-byte sequence, a continuation byte on its own and a cut
  // four-byte sequence.
  for (const char* bad : {"\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82", "\x80", "\xf0\x9f\x98"}) {
    EXPECT_FALSE(IsValidUtf8(bad)) << Quote(bad);
  }
}

}  // namespace
}  // namespace mirebeck::utils
