/*
 * Checks the text CollectorLog makes of a message and its fields, then the logger around that
 * text. The table calls the static FormatBody directly, so it needs neither a writer nor a time.
 * The other two tests build loggers over a callback that collects into a local variable, and so
 * see the complete line with its time prefix and line feed, the level threshold and the lock
 * shared by copies.
 */
#include "logger/collector_log.h"

#include <regex>
#include <thread>

#include <gtest/gtest.h>

namespace mirebeck::logger {
namespace {

using L = CollectorLog::Level;

TEST(CollectorLogTest, Body) {
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  };
  // A message, key or value is quoted when it is empty or holds a space, an equals sign, a double
  // quote, a control character, a no-break space or invalid UTF-8. A lone backslash does not cause
  // quoting.
  const Case cases[] = {
      {"bare message", CollectorLog::FormatBody(L::Info, "Refreshed", {}), "level=INFO msg=Refreshed"},
      {"space quotes", CollectorLog::FormatBody(L::Warn, "Failed to read file", {{"path", "/proc/net/stat/x"}}),
       "level=WARN msg=\"Failed to read file\" path=/proc/net/stat/x"},
      {"integers in decimal", CollectorLog::FormatBody(L::Debug, "m", {{"count", 3}, {"neg", -7}, {"u", 18u}}),
       "level=DEBUG msg=m count=3 neg=-7 u=18"},
      {"error text quoted by the same rule",
       CollectorLog::FormatBody(L::Error, "m", {{"error", Error::New("open /x: no such file or directory")}}),
       "level=ERROR msg=m error=\"open /x: no such file or directory\""},
      {"empty is quoted", CollectorLog::FormatBody(L::Info, "", {{"k", ""}}), "level=INFO msg=\"\" k=\"\""},
      {"equals and quote", CollectorLog::FormatBody(L::Info, "a=b", {{"q", "say \"hi\""}}),
       "level=INFO msg=\"a=b\" q=\"say \\\"hi\\\"\""},
      {"backslash alone stays bare", CollectorLog::FormatBody(L::Info, "a\\b", {}), "level=INFO msg=a\\b"},
      {"control character", CollectorLog::FormatBody(L::Info, "line\n", {}), "level=INFO msg=\"line\\n\""},
      {"non-ASCII letters stay bare", CollectorLog::FormatBody(L::Info, "h\xC3\xA9", {}), "level=INFO msg=h\xC3\xA9"},
      {"no-break space quotes",
       CollectorLog::FormatBody(L::Info,
                                "a\xC2\xA0"
                                "b",
                                {}),
       "level=INFO msg=\"a\\u00a0b\""},
      {"invalid UTF-8 quotes", CollectorLog::FormatBody(L::Info, "a\xFF", {}), "level=INFO msg=\"a\\xff\""},
      {"key with space quotes", CollectorLog::FormatBody(L::Info, "m", {{"a b", 1}}), "level=INFO msg=m \"a b\"=1"},
      {"order as given", CollectorLog::FormatBody(L::Info, "m", {{"z", 1}, {"a", 2}}), "level=INFO msg=m z=1 a=2"},
      {"truth, duration, list",
       CollectorLog::FormatBody(
           L::Info, "m",
           {{"ok", true}, {"d", utils::Duration(std::chrono::seconds(90))}, {"l", std::vector<std::string>{"a", "b"}}}),
       "level=INFO msg=m ok=true d=1m30s l=\"[a b]\""},
      {"floats", CollectorLog::FormatBody(L::Info, "m", {{"a", 0.5}, {"b", 123456.0}, {"c", 1e6}, {"d", 1.5e-7}}),
       "level=INFO msg=m a=0.5 b=123456 c=1e+06 d=1.5e-07"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(CollectorLogTest, MinimumLevelAndLineShape) {
  std::vector<std::string> lines;
  // The view is copied into a string because the vector is read after the call that passed the
  // view has ended.
  CollectorLog info(L::Info, [&](std::string_view l) { lines.emplace_back(l); });
  info.Debug("dropped");
  info.Info("kept", {{"n", 1}});
  info.Warn("kept");
  info.Error("kept");
  ASSERT_EQ(lines.size(), 3u);
  // regex_match must cover the complete string, so this also pins the single line feed at the end.
  // Either zone form is accepted, which keeps the test independent of the machine's time zone.
  const std::regex shape(R"(time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d) level=INFO msg=kept n=1\n)");
  EXPECT_TRUE(std::regex_match(lines[0], shape)) << lines[0];

  lines.clear();
  CollectorLog debug(L::Debug, [&](std::string_view l) { lines.emplace_back(l); });
  debug.Debug("written");
  EXPECT_EQ(lines.size(), 1u);
}

TEST(CollectorLogTest, ConcurrentRecordsArriveWhole) {
  std::string all;  // unsynchronised on purpose: the logger's lock guards the writer
  CollectorLog log(L::Info, [&](std::string_view l) { all.append(l); });
  // Even threads write through the copy and odd ones through the original, both into the same
  // string. With a lock of its own, the copy would race with the original.
  CollectorLog copy = log;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) (t % 2 ? log : copy).Info("record", {{"t", t}, {"i", i}});
    });
  }
  for (auto& th : threads) th.join();
  // Four threads of 200 records give 800 line feeds.
  EXPECT_EQ(static_cast<std::size_t>(std::count(all.begin(), all.end(), '\n')), 800u);
}

}  // namespace
}  // namespace mirebeck::logger
