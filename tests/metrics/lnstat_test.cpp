/*
 * Drives the collector for the kernel's per-CPU network cache statistics over fixtures, temporary
 * directories and the host's /proc, and compares its output as rendered text. Constructing a
 * collector already loads net/stat under the given root. Each scrape then rereads the files if the
 * load is more than five minutes old or none has succeeded yet, and emits what is cached. A test
 * therefore writes its files before Make, or brings about a refresh before it expects a change to
 * show.
 */
#include "metrics/lnstat.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "metric_render.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace mirebeck::metrics {
namespace {

using logger::CollectorLog;
using testing::FakeClock;
using testing::LogCapture;
using testing::LogRecord;
using testing::Render;
using testing::TempDir;

const std::string kFixtures = std::string(MIREBECK_FIXTURES) + "/lnstat";
// The update status closes every scrape and tells whether the cached files could be turned into
// metrics. The refresh status tells whether rereading the files worked; it comes first, and only
// in a scrape that tried to.
const std::string kUpdateOk = "node_lnstat_collector_status{subsystem=\"update\"} 1";
const std::string kUpdateFailed = "node_lnstat_collector_status{subsystem=\"update\"} 0";
const std::string kRefreshOk = "node_lnstat_collector_status{subsystem=\"refresh\"} 1";
const std::string kRefreshFailed = "node_lnstat_collector_status{subsystem=\"refresh\"} 0";

// Builds the line that Render gives for one counter: ("hits", "f", 0, "2") becomes
// node_lnstat_hits_total{subsystem="f",cpu="0"} 2. The value is passed as text so that a test can
// state how a large double is printed. Doubled braces stand for literal ones in the format string.
std::string Counter(std::string_view field, std::string_view file, int cpu, std::string_view value) {
  return fmt::format("node_lnstat_{}_total{{subsystem=\"{}\",cpu=\"{}\"}} {}", field, file, cpu, value);
}

// The count includes the "." and ".." entries and the descriptor opendir itself holds, so only the
// difference between two calls means anything.
std::size_t OpenDescriptors() {
  std::size_t n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return 0;
  while (::readdir(d) != nullptr) ++n;
  ::closedir(d);
  return n;
}

class LnstatTest : public ::testing::Test {
 protected:
  // The first load happens inside this call, so its log records are there as soon as it returns,
  // and a test that counts them must clear the log beforehand.
  std::unique_ptr<LnstatCollector> Make(const std::string& proc) {
    return std::make_unique<LnstatCollector>(LnstatPaths{proc}, clock, log.Writer());
  }
  static std::vector<std::string> Scrape(LnstatCollector& c) {
    prom::VectorMetricSink sink;
    c.Collect(sink);
    return Render(sink);
  }

  FakeClock clock;
  LogCapture log;
};

TEST_F(LnstatTest, PublishesTheWorkedExample) {
  auto c = Make(kFixtures + "/example");
  prom::VectorMetricSink sink;
  c->Collect(sink);
  // Counters are ordered by field and then by CPU. CPU 2 has a value for hits but none for drops,
  // and a missing value is left out, not published as 0.
  EXPECT_EQ(Render(sink), (std::vector<std::string>{Counter("hits", "example_cache", 0, "10"),
                                                    Counter("hits", "example_cache", 2, "11"),
                                                    Counter("drops", "example_cache", 0, "31"), kUpdateOk}));
  EXPECT_EQ(sink.metrics[0]->Type(), prom::ValueType::Counter);
  EXPECT_EQ(sink.metrics[0]->GetDesc()->Help(), "Linux network cache statistics");
  EXPECT_EQ(sink.metrics[3]->Type(), prom::ValueType::Gauge);
  EXPECT_EQ(sink.metrics[3]->GetDesc()->Help(), "Lnstat collector status (1 = success, 0 = failure)");
  EXPECT_TRUE(log.Has(LogRecord(CollectorLog::Level::Info, "Refreshing network statistics data", {})));
  EXPECT_TRUE(log.Has(LogRecord(CollectorLog::Level::Info, "Network statistics refreshed", {{"files", 1}})));

  EXPECT_EQ(c->GetStatFileNames(), std::vector<std::string>{"example_cache"});
  EXPECT_EQ(c->GetStatHeaders("example_cache"), (std::vector<std::string>{"hits", "drops"}));
  EXPECT_TRUE(c->GetStatHeaders("other").empty());
  EXPECT_EQ(c->GetStatValue("example_cache", "hits", 2), 11u);
  EXPECT_EQ(c->GetStatValue("example_cache", "drops", 0), 31u);
  // Covers a negative number, the gap between CPUs 0 and 2, the first number past the end and the
  // largest possible index; each must give an empty result.
  for (std::int64_t cpu : {std::int64_t{-1}, std::int64_t{1}, std::int64_t{3}, INT64_MAX})
    EXPECT_FALSE(c->GetStatValue("example_cache", "hits", cpu)) << cpu;
  EXPECT_FALSE(c->GetStatValue("example_cache", "drops", 2));
  EXPECT_FALSE(c->GetStatValue("other", "hits", 0));

  prom::VectorDescSink descs;
  c->Describe(descs);
  // One descriptor for the status and one for each distinct field name.
  ASSERT_EQ(descs.descs.size(), 3u);
  EXPECT_EQ(descs.descs[0]->FqName(), "node_lnstat_collector_status");
  // Compared as a set because the order of the two field descriptors is not part of what is
  // promised.
  std::set<std::string> names = {descs.descs[1]->FqName(), descs.descs[2]->FqName()};
  EXPECT_EQ(names, (std::set<std::string>{"node_lnstat_hits_total", "node_lnstat_drops_total"}));
  EXPECT_EQ(descs.descs[1]->VariableLabels(), (std::vector<std::string>{"subsystem", "cpu"}));
}

TEST_F(LnstatTest, ReadsTheKernelLayout) {
  auto c = Make(kFixtures + "/kernel");
  EXPECT_EQ(c->GetStatFileNames(), (std::vector<std::string>{"arp_cache", "synproxy"}));
  const auto headers = c->GetStatHeaders("arp_cache");
  ASSERT_EQ(headers.size(), 13u);
  EXPECT_EQ(headers.front(), "entries");
  EXPECT_EQ(headers.back(), "table_fulls");
  // Values in these files are hexadecimal, so a column reading 70 means 112.
  EXPECT_EQ(c->GetStatValue("arp_cache", "periodic_gc_runs", 0), 0x70u);
  EXPECT_EQ(c->GetStatValue("arp_cache", "lookups", 1), 5u);
  EXPECT_FALSE(c->GetStatValue("arp_cache", "lookups", 2));
  EXPECT_EQ(c->GetStatValue("synproxy", "syn_received", 1), 10u);
  EXPECT_EQ(c->GetStatValue("synproxy", "cookie_valid", 1), 1u);

  const auto got = Scrape(*c);
  // 13 fields on 2 CPUs, 6 fields on 2 CPUs and the update status make 39. The first file fills
  // indexes 0 to 25, so synproxy starts at 26, and its second field on CPU 1 is at 26 + 2 + 1 =
  // 29.
  ASSERT_EQ(got.size(), 13u * 2 + 6u * 2 + 1);
  EXPECT_EQ(got[0], Counter("entries", "arp_cache", 0, "2"));
  EXPECT_EQ(got[1], Counter("entries", "arp_cache", 1, "2"));
  EXPECT_EQ(got[2], Counter("allocs", "arp_cache", 0, "1"));
  EXPECT_EQ(got[26], Counter("entries", "synproxy", 0, "0"));
  EXPECT_EQ(got[29], Counter("syn_received", "synproxy", 1, "10"));
  EXPECT_EQ(got.back(), kUpdateOk);
  EXPECT_FALSE(log.Has("level=WARN")) << log.Dump();
}

TEST_F(LnstatTest, ReadsThisHostsStatistics) {
  if (::access("/proc/net/stat", R_OK) != 0) GTEST_SKIP() << "no /proc/net/stat";
  auto c = Make("/proc");
  EXPECT_FALSE(c->GetStatFileNames().empty());
  prom::VectorMetricSink sink;
  c->Collect(sink);
  // The update status alone would make one metric, so more than one shows that counters were
  // found.
  EXPECT_GT(sink.metrics.size(), 1u);
  std::set<std::string> seen;
  // insert reports whether the line is new, so the same line emitted twice fails.
  for (const auto& m : sink.metrics) EXPECT_TRUE(seen.insert(Render(m)).second) << Render(m);
  EXPECT_FALSE(log.Has("level=WARN")) << log.Dump();
}

TEST_F(LnstatTest, ParsesLinesOfBothLayouts) {
  // "cpu0 1" has 6 characters and the padding brings the line to 4095, the longest length that is
  // still accepted.
  const std::string cpuPad = "cpu0 1" + std::string(4095 - 6, ' ');
  // A first line starting with the word "header" selects the layout in which each line names its
  // CPU. Otherwise the first line is the list of names and a line's position gives the CPU. Blank
  // lines count there, so in "x  y\n1\t2\n\n3 zz\n" the 3 belongs to CPU 2.
  struct Case {
    std::string content;
    std::vector<std::string> counters;
    std::vector<std::string> warnings;  // log bodies
  };
  // A bad value costs only its own cell: the other fields on the line are still published.
  auto valueWarn = [](int cpu, const char* header, const char* value, const char* error) {
    return LogRecord(CollectorLog::Level::Warn, "Failed to parse value",
                     {{"file", "f"}, {"cpu", cpu}, {"header", header}, {"value", value}, {"error", error}});
  };
  // A bad CPU number costs the whole line, so the warning quotes the line and names no header.
  auto cpuWarn = [](const char* line, const char* error) {
    return LogRecord(CollectorLog::Level::Warn, "Invalid CPU ID", {{"line", line}, {"error", error}});
  };
  // Values are hexadecimal without a prefix: "ff" is 255, and a 1 followed by sixteen zeros is
  // 2^64 and overflows. A repeated CPU line overwrites only the fields it has, so "cpu0 1 2" then
  // "cpu0 3" leaves a=3 and b=2. Lines that do not begin with "cpu", or have no values, are passed
  // over silently, and surplus values are dropped. With 65535 blank lines "5" lands on CPU 65535
  // and "6" on the refused 65536; "7" brings no second warning.
  const std::vector<Case> cases = {
      {"header a b\ncpu0 zz 2\n",
       {Counter("b", "f", 0, "2")},
       {valueWarn(0, "a", "zz", "parsing \"zz\": invalid syntax")}},
      {"header a\ncpux 1\ncpu1 2\n", {Counter("a", "f", 1, "2")}, {cpuWarn("cpux 1", "parsing \"x\": invalid syntax")}},
      {"header a\ncpu-1 5\n", {}, {cpuWarn("cpu-1 5", "parsing \"-1\": CPU number out of range [0, 65535]")}},
      {"header a\ncpu99999999999999999999 5\n",
       {},
       {cpuWarn("cpu99999999999999999999 5", "parsing \"99999999999999999999\": value out of range")}},
      // The largest CPU number accepted, and the first refused, in both layouts.
      {"header a\ncpu65535 7\n", {Counter("a", "f", 65535, "7")}, {}},
      {"header a\ncpu65536 5\ncpu+1 6\n",
       {Counter("a", "f", 1, "6")},
       {cpuWarn("cpu65536 5", "parsing \"65536\": CPU number out of range [0, 65535]")}},
      {"x\n" + std::string(65535, '\n') + "5\n6\n7\n",
       {Counter("x", "f", 65535, "5")},
       {cpuWarn("6", "parsing \"65536\": CPU number out of range [0, 65535]")}},
      {"header a b\ncpu0 1 2\ncpu0 3\n", {Counter("a", "f", 0, "3"), Counter("b", "f", 0, "2")}, {}},
      {"header a\n cpu0 1\ncpu0\nxcpu0 1\ncpu0 1 2 3\n", {Counter("a", "f", 0, "1")}, {}},
      {"header a\r\ncpu0 ff\r\n", {Counter("a", "f", 0, "255")}, {}},
      {"header a\ncpu0 ffffffffffffffff\ncpu1 10000000000000000\ncpu2 0x1\ncpu3 -1\n",
       {Counter("a", "f", 0, "1.8446744073709552e+19")},
       {valueWarn(1, "a", "10000000000000000", "parsing \"10000000000000000\": value out of range"),
        valueWarn(2, "a", "0x1", "parsing \"0x1\": invalid syntax"),
        valueWarn(3, "a", "-1", "parsing \"-1\": invalid syntax")}},
      {"header Hit-Rate.x a:b\ncpu0 1 2\n", {Counter("hit_rate_x", "f", 0, "1"), Counter("a_b", "f", 0, "2")}, {}},
      {"header a\n" + cpuPad + "\n", {Counter("a", "f", 0, "1")}, {}},
      // The kernel's layout: names first, then one line per CPU.
      {"x  y\n1\t2\n\n3 zz\n",
       {Counter("x", "f", 0, "1"), Counter("x", "f", 2, "3"), Counter("y", "f", 0, "2")},
       {valueWarn(2, "y", "zz", "parsing \"zz\": invalid syntax")}},
      {"x\n1\nA", {Counter("x", "f", 0, "1"), Counter("x", "f", 1, "10")}, {}},
  };
  for (const auto& tc : cases) {
    // Shortened because one case is more than 65 thousand characters long.
    SCOPED_TRACE(tc.content.substr(0, 60));
    TempDir dir;
    dir.WriteFile("net/stat/f", tc.content);
    log.Clear();
    auto c = Make(dir.Path());
    std::vector<std::string> want = tc.counters;
    // The status stays 1 even in cases with warnings: a bad line or value does not make the update
    // fail.
    want.push_back(kUpdateOk);
    EXPECT_EQ(Scrape(*c), want);
    for (const auto& w : tc.warnings) EXPECT_TRUE(log.Has(w)) << w << "\n" << log.Dump();
    // The exact count catches warnings that the case does not list, including in cases that expect
    // none.
    EXPECT_EQ(log.Count("level=WARN"), tc.warnings.size()) << log.Dump();
  }
}

TEST_F(LnstatTest, LeavesOutFilesThatCannotBeParsed) {
  TempDir dir;
  const std::string stat = dir.Path() + "/net/stat";
  struct Case {
    std::string name;
    std::string content;
    std::string error;
  };
  // The word "header" needs a blank and at least one name after it, so "header" and "headerX" both
  // fail. In the other layout a blank first line has no names to offer. The last two exceed the
  // limit of 4095 bytes, once by a single byte and once without a closing newline.
  const std::vector<Case> cases = {
      {"a", "header\ncpu0 1\n", "invalid header format"},
      {"b", "headerX\n", "invalid header format"},
      {"c", " \t\n1 2\n", "invalid header format: no field names"},
      {"d", "header a\n" + std::string(4096, 'x') + "\n", "scanner error: line longer than 4095 bytes"},
      {"e", std::string(5000, 'x'), "scanner error: line longer than 4095 bytes"},
  };
  for (const auto& tc : cases) dir.WriteFile("net/stat/" + tc.name, tc.content);
  ASSERT_EQ(::mkfifo((stat + "/fifo").c_str(), 0600), 0);
  dir.WriteFile("net/stat/good", "header a\ncpu0 1\n");

  // Taken before the collector exists, so the final comparison covers the first load as well as
  // the refresh.
  const std::size_t fdsBefore = OpenDescriptors();
  auto c = Make(dir.Path());
  for (const auto& tc : cases) {
    EXPECT_TRUE(log.Has(LogRecord(CollectorLog::Level::Warn, "Failed to parse stat file",
                                  {{"file", stat + "/" + tc.name}, {"error", tc.error}})))
        << tc.name << "\n"
        << log.Dump();
  }
  EXPECT_TRUE(log.Has(LogRecord(
      CollectorLog::Level::Warn, "Failed to parse stat file",
      {{"file", stat + "/fifo"}, {"error", "failed to read stat file: open " + stat + "/fifo: not a regular file"}})));
  EXPECT_EQ(c->GetStatFileNames(), std::vector<std::string>{"good"});
  // The update still succeeds, because files that could not be parsed never entered the cache that
  // it walks.
  EXPECT_EQ(Scrape(*c), (std::vector<std::string>{Counter("a", "good", 0, "1"), kUpdateOk}));
  // Six minutes is past the interval, so the bad files go through their error paths again, and a
  // descriptor left open there would show in the count below.
  clock.Advance(std::chrono::minutes(6));
  EXPECT_EQ(Scrape(*c), (std::vector<std::string>{kRefreshOk, Counter("a", "good", 0, "1"), kUpdateOk}));
  EXPECT_EQ(OpenDescriptors(), fdsBefore);
}

TEST_F(LnstatTest, AFileThatVanishedBeforeOpeningFailsToRead) {
  CollectorLog quiet(CollectorLog::Level::Info, log.Writer());
  TempDir dir;
  const std::string path = dir.Path() + "/gone";
  // Calls the parser directly, since a file that does not exist would not turn up when the
  // directory is listed.
  auto got = parseStatFile(path, quiet);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "failed to read stat file: open " + path + ": no such file or directory");
  EXPECT_TRUE(got.error().Is(kFailedToReadStatFile));
}

TEST_F(LnstatTest, AnEmptyFileStaysCachedButFailsEachUpdate) {
  TempDir dir;
  dir.WriteFile("net/stat/empty", "");
  dir.WriteFile("net/stat/good", "header a\ncpu0 1\n");
  auto c = Make(dir.Path());
  // An empty file parses without an error but has no headers, so it is kept in the cache, unlike
  // one with a malformed header.
  EXPECT_EQ(c->GetStatFileNames(), (std::vector<std::string>{"empty", "good"}));
  for (int i = 0; i < 2; ++i) {
    // The empty file turns the update status to 0, yet the counters of the good file are still
    // emitted.
    EXPECT_EQ(Scrape(*c), (std::vector<std::string>{Counter("a", "good", 0, "1"), kUpdateFailed}));
  }
  // One warning names the file and one error reports the update as a whole. Two scrapes give two
  // of each, so loading the file logged neither.
  EXPECT_EQ(log.Count(LogRecord(CollectorLog::Level::Warn, "Failed to process stat file",
                                {{"file", "empty"}, {"error", "no headers in file empty"}})),
            2u);
  EXPECT_EQ(log.Count(LogRecord(CollectorLog::Level::Error, "Failed to update lnstat metrics",
                                {{"error", "no headers in file empty"}})),
            2u);
}

TEST_F(LnstatTest, WithoutTheDirectoryEveryScrapeRetries) {
  TempDir dir;
  auto c = Make(dir.Path());
  const std::string error = "proc stat directory not found: " + dir.Path() + "/net/stat";
  EXPECT_TRUE(log.Has(LogRecord(CollectorLog::Level::Warn, "Initial lnstat data load failed", {{"error", error}})));
  // A failed load does not count as a refresh, so each scrape tries again although the clock
  // stands still. The update itself has nothing to walk and succeeds.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(Scrape(*c), (std::vector<std::string>{kRefreshFailed, kUpdateOk}));
  EXPECT_EQ(log.Count(LogRecord(CollectorLog::Level::Error, "Failed to refresh lnstat data", {{"error", error}})), 2u);
  // One attempt when the collector was made and one for each of the two scrapes.
  EXPECT_EQ(log.Count("msg=\"Refreshing network statistics data\""), 3u);

  // Once the directory appears (empty), refreshes succeed and then wait.
  dir.WriteFile("net/stat/.keep", "");
  // Writing the file created net/stat, and removing it again leaves the directory empty.
  ASSERT_EQ(::unlink((dir.Path() + "/net/stat/.keep").c_str()), 0);
  // A load that finds no files is still a success and starts the interval, which is why the next
  // scrape has no refresh status.
  EXPECT_EQ(Scrape(*c), (std::vector<std::string>{kRefreshOk, kUpdateOk}));
  EXPECT_EQ(Scrape(*c), (std::vector<std::string>{kUpdateOk}));
  EXPECT_TRUE(log.Has(LogRecord(CollectorLog::Level::Info, "Network statistics refreshed", {{"files", 0}})));
}

TEST_F(LnstatTest, RefreshesAfterFiveMinutesOnly) {
  TempDir dir;
  dir.WriteFile("net/stat/f", "header a\ncpu0 1\n");
  auto c = Make(dir.Path());
  // Changed after the load, so the scrapes at 4 and 5 minutes must still show the cached 1. The
  // new 2 appears once the age is 5 minutes and 1 ns.
  dir.WriteFile("net/stat/f", "header a\ncpu0 2\n");
  clock.Advance(std::chrono::minutes(4));
  EXPECT_EQ(Scrape(*c), (std::vector<std::string>{Counter("a", "f", 0, "1"), kUpdateOk}));
  clock.Advance(std::chrono::minutes(1));  // exactly the interval: still fresh
  EXPECT_EQ(Scrape(*c), (std::vector<std::string>{Counter("a", "f", 0, "1"), kUpdateOk}));
  clock.Advance(std::chrono::nanoseconds(1));
  EXPECT_EQ(Scrape(*c), (std::vector<std::string>{kRefreshOk, Counter("a", "f", 0, "2"), kUpdateOk}));

  // A refresh replaces the cache whole; descriptors are kept.
  ASSERT_EQ(::unlink((dir.Path() + "/net/stat/f").c_str()), 0);
  dir.WriteFile("net/stat/g", "header b\ncpu1 3\n");
  clock.Advance(std::chrono::minutes(5) + std::chrono::seconds(1));
  EXPECT_EQ(Scrape(*c), (std::vector<std::string>{kRefreshOk, Counter("b", "g", 1, "3"), kUpdateOk}));
  EXPECT_EQ(c->GetStatFileNames(), std::vector<std::string>{"g"});
  prom::VectorDescSink descs;
  c->Describe(descs);
  // The status, a and b: the descriptor for a stays although no file has that field any more.
  EXPECT_EQ(descs.descs.size(), 3u);
}

TEST_F(LnstatTest, ListsFilesSortedAndSkipsDirectoriesAndBrokenLinks) {
  TempDir dir;
  const std::string stat = dir.Path() + "/net/stat";
  // Created first but expected last, so the result cannot simply follow the order of creation. The
  // leading dot of .hidden sorts before letters and does not hide the file.
  dir.WriteFile("net/stat/zeta", "header a\ncpu0 1\n");
  dir.WriteFile("net/stat/.hidden", "header a\ncpu0 2\n");
  dir.WriteFile("net/stat/sub/inner", "header a\ncpu0 3\n");
  // Lies outside net/stat, so it is reached only through the link, and it is listed under the
  // link's name.
  dir.WriteFile("target", "header a\ncpu0 4\n");
  ASSERT_EQ(::symlink((dir.Path() + "/target").c_str(), (stat + "/link").c_str()), 0);
  ASSERT_EQ(::symlink((dir.Path() + "/missing").c_str(), (stat + "/dangling").c_str()), 0);
  auto c = Make(dir.Path());
  EXPECT_EQ(c->GetStatFileNames(), (std::vector<std::string>{".hidden", "link", "zeta"}));
  EXPECT_FALSE(log.Has("level=WARN")) << log.Dump();
}

TEST_F(LnstatTest, FieldsShareFamiliesAcrossFilesWithoutKeyClashes) {
  TempDir dir;
  // Joining file and field with an underscore would give a_b_c for both files, so the two must be
  // kept apart by more than the joined text. The field hits is one family used by both files,
  // which differ only in the subsystem label.
  dir.WriteFile("net/stat/a", "header b_c hits\ncpu0 1 2\n");
  dir.WriteFile("net/stat/a_b", "header c hits\ncpu0 3 4\n");
  auto c = Make(dir.Path());
  EXPECT_EQ(Scrape(*c),
            (std::vector<std::string>{Counter("b_c", "a", 0, "1"), Counter("hits", "a", 0, "2"),
                                      Counter("c", "a_b", 0, "3"), Counter("hits", "a_b", 0, "4"), kUpdateOk}));
}

TEST_F(LnstatTest, DropsCountersTheMetricsLibraryRefuses) {
  TempDir dir;
  // The byte 0xff cannot occur in valid UTF-8, and the file name becomes the subsystem label, so
  // both counters of this file are refused.
  dir.WriteFile("net/stat/bad\xff", "header a b\ncpu0 1 2\n");
  dir.WriteFile("net/stat/ok", "header a\ncpu0 5\n");
  auto c = Make(dir.Path());
  for (int i = 0; i < 2; ++i) EXPECT_EQ(Scrape(*c), (std::vector<std::string>{Counter("a", "ok", 0, "5"), kUpdateOk}));
  // One line after two scrapes shows that the warning is not repeated each time. Its count of 2
  // covers the fields a and b together.
  EXPECT_EQ(log.Count("level=WARN msg=\"Dropped lnstat counters\""), 1u) << log.Dump();
  EXPECT_TRUE(log.Has("file=\"bad\\xff\" count=2 error=")) << log.Dump();
}

TEST_F(LnstatTest, SanitizesFieldNames) {
  // Upper case becomes lower case beyond ASCII as well, and dashes, dots, colons and blanks become
  // underscores. A byte that is not valid UTF-8 is replaced by U+FFFD, which takes three bytes.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"hits", "hits"},         {"Hit-Rate.x", "hit_rate_x"}, {"a:b c", "a_b_c"},
      {"\xff", "\xef\xbf\xbd"}, {"\xc3\x84Q", "\xc3\xa4q"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(sanitizeMetricName(in), want) << in;
}

TEST_F(LnstatTest, ConcurrentScrapesRefreshesAndLookups) {
  TempDir dir;
  dir.WriteFile("net/stat/a", "header x y\ncpu0 1 2\ncpu1 3 4\n");
  // Uses the layout without CPU names, so the line "7 8" belongs to CPU 1 and its y is 8.
  dir.WriteFile("net/stat/b", "x y\n5 6\n7 8\n");
  auto c = Make(dir.Path());
  std::atomic<bool> stop{false};
  std::vector<std::thread> scrapers;
  for (int t = 0; t < 3; ++t) {
    scrapers.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        prom::VectorMetricSink sink;
        c->Collect(sink);
        std::size_t counters = 0;
        for (const auto& m : sink.metrics) counters += m->Type() == prom::ValueType::Counter ? 1 : 0;
        // Two files with two fields on two CPUs make 8. A scrape that met a half-replaced cache
        // during a refresh would count fewer.
        ASSERT_EQ(counters, 8u);
        ASSERT_EQ(Render(sink.metrics.back()), kUpdateOk);
      }
    });
  }
  std::thread other([&] {
    while (!stop) {
      // Three steps make 6 minutes, enough to pass the interval, so refreshes keep happening while
      // the other threads scrape and look up values.
      clock.Advance(std::chrono::minutes(2));
      EXPECT_EQ(c->GetStatValue("b", "y", 1), 8u);
      EXPECT_EQ(c->GetStatHeaders("a").size(), 2u);
      EXPECT_EQ(c->GetStatFileNames().size(), 2u);
      prom::VectorDescSink descs;
      c->Describe(descs);
    }
  });
  // The scrapers end by themselves, but the other thread runs until `stop` is set, so it must be
  // joined after that.
  for (auto& t : scrapers) t.join();
  stop = true;
  other.join();
}

}  // namespace
}  // namespace mirebeck::metrics
