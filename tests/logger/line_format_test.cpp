/*
 * Compares the text of three formatters with exact expected strings: the start-up line in its
 * plain and terminal forms, the log file line, and the RFC 3339 time. Records are built by hand
 * with a fixed time, so nothing depends on the clock. The file line and the time are rendered in
 * local time, so those tests set the time zone first. The start-up and file forms follow different
 * rules for quoting, field order and error fields, and each table holds for its own form only.
 */
#include "logger/line_format.h"

#include <gtest/gtest.h>

#include "logger/time_format.h"
#include "tz_guard.h"

namespace mirebeck::logger {
namespace {

using testing::ScopedTimeZone;

// 2024-03-01T08:05:09Z plus the given nanoseconds.
utils::TimePoint At(long nanos = 0) {
  // The sum is in nanoseconds while the time point may use a coarser unit, so it is cast
  // explicitly; digits that do not fit are cut off.
  return utils::TimePoint(std::chrono::duration_cast<utils::TimePoint::duration>(std::chrono::seconds(1709280309) +
                                                                                 std::chrono::nanoseconds(nanos)));
}

// The caller is left unset here; the layout test fills it in for its own records.
Record MakeRecord(Level level, std::string_view msg, std::vector<Field> fields = {}) {
  Record r;
  r.level = level;
  r.time = At();
  r.message = msg;
  r.fields = std::move(fields);
  return r;
}

TEST(StartupLineTest, PlainForm) {
  struct Case {
    const char* name;
    Record record;
    std::string want;
  };
  // Letters, digits and - . _ / @ ^ + stay bare, while a space, colon, quote, backslash or line
  // feed causes quoting. An empty value is written bare and an empty message is left out together
  // with its key. Fields are sorted by key, whatever order they were given in.
  const Case cases[] = {
      {"bare message", MakeRecord(Level::Info, "hello"), "level=info msg=hello\n"},
      {"bare characters", MakeRecord(Level::Info, "a-b.c_d/e@f^g+h09"), "level=info msg=a-b.c_d/e@f^g+h09\n"},
      {"space quotes", MakeRecord(Level::Warn, "two words"), "level=warning msg=\"two words\"\n"},
      {"trailing line feed", MakeRecord(Level::Info, "mirebeck version: 1.0.0\n"),
       "level=info msg=\"mirebeck version: 1.0.0\\n\"\n"},
      {"quote and backslash", MakeRecord(Level::Error, "say \"x\\y\""), "level=error msg=\"say \\\"x\\\\y\\\"\"\n"},
      {"colon quotes", MakeRecord(Level::Debug, "a:b"), "level=debug msg=\"a:b\"\n"},
      {"empty message left out", MakeRecord(Level::Info, ""), "level=info\n"},
      {"fields sorted by key", MakeRecord(Level::Error, "failed", {{"path", "/x y"}, {"method", "GET"}, {"code", 5}}),
       "level=error msg=failed code=5 method=GET path=\"/x y\"\n"},
      {"error and truth values", MakeRecord(Level::Info, "m", {{"error", Error::New("boom: no")}, {"ok", true}}),
       "level=info msg=m error=\"boom: no\" ok=true\n"},
      {"empty value is bare", MakeRecord(Level::Info, "m", {{"k", ""}}), "level=info msg=m k=\n"},
      {"trace and panic words", MakeRecord(Level::Trace, "t"), "level=trace msg=t\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatStartupLine(c.record, false), c.want) << c.name;
  }
  EXPECT_EQ(FormatStartupLine(MakeRecord(Level::Panic, "p"), false), "level=panic msg=p\n");
  EXPECT_EQ(FormatStartupLine(MakeRecord(Level::Fatal, "f"), false), "level=fatal msg=f\n");
}

TEST(StartupLineTest, TerminalForm) {
  // The message is padded to 44 characters, so the five of "hello" need 39 spaces. The accented
  // word below has six bytes but also five characters, and gets the same padding.
  std::string pad44(44 - 5, ' ');
  EXPECT_EQ(FormatStartupLine(MakeRecord(Level::Info, "hello"), true), "\x1b[36mINFO\x1b[0m hello" + pad44 + " \n");
  // One trailing line feed is dropped; the padding counts characters, not bytes.
  EXPECT_EQ(FormatStartupLine(MakeRecord(Level::Warn, "h\xC3\xA9llo\n"), true),
            "\x1b[33mWARN\x1b[0m h\xC3\xA9llo" + pad44 + " \n");
  // "bad" needs 41 spaces to reach 44. One space follows the padded message and one precedes each
  // field, hence the two before the first key. Keys take the colour of the level.
  EXPECT_EQ(
      FormatStartupLine(MakeRecord(Level::Error, "bad", {{"path", "/x"}, {"error", Error::New("a b")}}), true),
      "\x1b[31mERRO\x1b[0m bad" + std::string(41, ' ') + "  \x1b[31merror\x1b[0m=\"a b\" \x1b[31mpath\x1b[0m=/x\n");
  // A message longer than 44 characters is neither padded nor cut.
  EXPECT_EQ(FormatStartupLine(MakeRecord(Level::Debug, std::string(50, 'm')), true),
            "\x1b[37mDEBU\x1b[0m " + std::string(50, 'm') + " \n");
  // Fourteen bytes are the 5 of the colour code, the 4 letters, the 4 of the reset code and the
  // space.
  EXPECT_EQ(FormatStartupLine(MakeRecord(Level::Fatal, "x"), true).substr(0, 14), "\x1b[31mFATA\x1b[0m ");
}

TEST(FileLineTest, Layout) {
  ScopedTimeZone tz("UTC0");
  // The expected position is made from this same object, so moving the line does not break the
  // test. Records point to it, so it must live until they are formatted.
  const std::source_location here = std::source_location::current();
  const std::string pos = fmt::format("[{}:{}]", here.file_name(), here.line());
  struct Case {
    const char* name;
    Record record;
    std::string want;
  };
  // Values are written without quotes and fields keep the given order. Two spaces come before the
  // message, whether or not there are fields.
  Case cases[] = {
      {"no fields", MakeRecord(Level::Info, "Runing  mirebeck"),
       "[INFO] 2024-03-01T08:05:09Z  " + pos + ":  Runing  mirebeck\n"},
      {"message kept verbatim", MakeRecord(Level::Warn, "a \"b\" c=d"),
       "[WARNING] 2024-03-01T08:05:09Z  " + pos + ":  a \"b\" c=d\n"},
      {"trailing line feed leaves an empty line", MakeRecord(Level::Info, "v 1.0.0\n"),
       "[INFO] 2024-03-01T08:05:09Z  " + pos + ":  v 1.0.0\n\n"},
      {"fields in order, error left out",
       MakeRecord(Level::Error, "Failed", {{"method", "GET"}, {"error", Error::New("x")}, {"path", "/a b"}}),
       "[ERROR] 2024-03-01T08:05:09Z  " + pos + ": method=GET path=/a b  Failed\n"},
      {"integer and truth values", MakeRecord(Level::Debug, "m", {{"n", -3}, {"ok", false}}),
       "[DEBUG] 2024-03-01T08:05:09Z  " + pos + ": n=-3 ok=false  m\n"},
      {"placeholder words stay as written", MakeRecord(Level::Info, "%levelname% %extends%", {{"k", "%extends%"}}),
       "[INFO] 2024-03-01T08:05:09Z  " + pos + ": k=%extends%  %levelname% %extends%\n"},
      {"unknown level", MakeRecord(static_cast<Level>(9), "m"), "[UNKNOWN] 2024-03-01T08:05:09Z  " + pos + ":  m\n"},
  };
  for (Case& c : cases) {
    c.record.caller = &here;
    EXPECT_EQ(FormatFileLine(c.record), c.want) << c.name;
  }
  // Without a caller the bracketed position is left out, but the colon after it stays.
  Record noCaller = MakeRecord(Level::Info, "m");
  EXPECT_EQ(FormatFileLine(noCaller), "[INFO] 2024-03-01T08:05:09Z  :  m\n");
}

TEST(FileLineTest, TimeFieldIsReadable) {
  ScopedTimeZone tz("UTC0");
  // A time given as a field is written in another form than the line's own time, with trailing
  // zeros of the fraction dropped: 500000000 ns becomes .5.
  Record r = MakeRecord(Level::Info, "m", {{"at", At(500000000)}});
  EXPECT_EQ(FormatFileLine(r), "[INFO] 2024-03-01T08:05:09Z  : at=2024-03-01 08:05:09.5 +0000 UTC  m\n");
}

TEST(TimeFormatTest, Rfc3339) {
  struct Case {
    const char* tz;
    long nanos;
    Fraction fraction;
    const char* want;
  };
  // Nanos drops trailing zeros, and the point too when nothing is left; Millis prints three digits
  // and cuts off rather than rounds, so 999999999 ns gives .999. In TZ strings the sign is
  // reversed: CET-1 lies one hour east of UTC and prints as +01:00.
  const Case cases[] = {
      {"UTC0", 0, Fraction::Nanos, "2024-03-01T08:05:09Z"},
      {"UTC0", 120000000, Fraction::Nanos, "2024-03-01T08:05:09.12Z"},
      {"UTC0", 1, Fraction::Nanos, "2024-03-01T08:05:09.000000001Z"},
      {"UTC0", 0, Fraction::Millis, "2024-03-01T08:05:09.000Z"},
      {"UTC0", 999999999, Fraction::Millis, "2024-03-01T08:05:09.999Z"},
      {"CET-1", 250000000, Fraction::Nanos, "2024-03-01T09:05:09.25+01:00"},
      {"<-0330>3:30", 7000000, Fraction::Millis, "2024-03-01T04:35:09.007-03:30"},
  };
  for (const Case& c : cases) {
    ScopedTimeZone tz(c.tz);
    EXPECT_EQ(Rfc3339(At(c.nanos), c.fraction), c.want) << c.tz << " " << c.nanos;
  }
  // One millisecond before 1970 is second -1 plus 999 ms. Cutting towards zero instead would give
  // second 0 and a negative fraction.
  ScopedTimeZone tz("UTC0");
  // Before 1970 the fraction stays positive.
  EXPECT_EQ(Rfc3339(utils::TimePoint(std::chrono::milliseconds(-1)), Fraction::Millis), "1969-12-31T23:59:59.999Z");
}

}  // namespace
}  // namespace mirebeck::logger
