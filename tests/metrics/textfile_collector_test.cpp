// The text-file collector: discovery on a fixture tree, the file bounds, what
// a scrape emits and in which order, the cache and its expiry, and
// concurrent scrapes with refreshes.
#include "metrics/textfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "exporter/registry.h"
#include "flags/values.h"
#include "metrics/textfile_reader.h"
#include "prom/exposition.h"
#include "prom/registry.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace mirebeck::metrics {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Expected paths and log lines are built from this prefix, so the discovery test compares absolute
// spellings exactly as the collector was given them.
const std::string kFixtures = std::string(MIREBECK_FIXTURES) + "/textfile";

// Stands in for a parse of the command line with these directory options.
void publishDirectories(std::vector<std::string> directories) {
  flags::Values values;
  values.textfileDirectories = std::move(directories);
  flags::Publish(std::move(values));
}

// name{label="value",...} value, labels (constant and variable) sorted by name.
std::string render(const prom::MetricPtr& m) {
  // A descriptor carries the constant labels with their values but only the names of the variable
  // ones; the value at index i has to be asked of the metric itself.
  const prom::Desc& d = *m->GetDesc();
  std::vector<prom::LabelPair> labels = d.ConstLabels();
  for (std::size_t i = 0; i < d.VariableLabels().size(); ++i) {
    labels.push_back({d.VariableLabels()[i], std::string(m->LabelValue(i))});
  }
  std::sort(labels.begin(), labels.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  std::string out = d.FqName();
  if (!labels.empty()) {
    out += "{";
    for (std::size_t i = 0; i < labels.size(); ++i) {
      if (i > 0) out += ",";
      out += labels[i].name + "=\"" + labels[i].value + "\"";
    }
    out += "}";
  }
  // Label values go in unescaped, and the value is in fmt's default form, so expectations say 1
  // and not 1.0.
  return out + " " + fmt::format("{}", m->Value());
}

// Captured records other than INFO and the "Found text files" count.
std::vector<std::string> notableRecords(const testing::LogCapture& log) {
  std::vector<std::string> out;
  for (const auto& l : log.Lines()) {
    // rfind with position 0 is a starts-with test: it can match only at the beginning of the
    // record, so a message that merely contains the INFO text further in is kept.
    if (l.rfind("level=INFO", 0) == 0 || l.find("msg=\"Found text files\"") != std::string::npos) continue;
    out.push_back(l);
  }
  return out;
}

// The collector is given the address of clock_ and a writer obtained from log_, so one made from
// this fixture must not be used after the test body ends. Time moves only when a test advances
// clock_, which makes cache ages exact.
class TextfileCollectorTest : public ::testing::Test {
 protected:
  // Published flags outlive the collector that read them; without the reset, the directories of
  // one test would still be in force when the next one starts.
  void TearDown() override { flags::ResetForTesting(); }

  // The order matters: the collector reads the directory options while it is being constructed and
  // logs a warning if none have been published yet.
  std::shared_ptr<TextfileCollector> make(std::vector<std::string> directories) {
    publishDirectories(std::move(directories));
    return makeUnparsed();
  }
  // Builds the collector from whatever flag state is current. The Debug level is needed because
  // several tests expect DEBUG records such as "Path does not exist" in the log.
  std::shared_ptr<TextfileCollector> makeUnparsed() {
    auto c = NewTextFileCollector(
        {.clock = &clock_, .logWriter = log_.Writer(), .logLevel = logger::CollectorLog::Level::Debug});
    EXPECT_TRUE(c.ok());
    return std::move(*c);
  }

  // Runs a full scrape, which refreshes a cache that is due before it emits. The samples stay in
  // the order they were sent, and tests rely on this by looking at front() for the refresh status.
  static std::vector<std::string> collect(TextfileCollector& c) {
    prom::VectorMetricSink sink;
    c.Collect(sink);
    std::vector<std::string> out;
    for (const auto& m : sink.metrics) out.push_back(render(m));
    return out;
  }
  // What Update emits, without the status samples and processing time.
  static std::vector<std::string> update(TextfileCollector& c) {
    prom::VectorMetricSink sink;
    EXPECT_TRUE(c.Update(sink).ok());
    std::vector<std::string> out;
    for (const auto& m : sink.metrics) out.push_back(render(m));
    return out;
  }
  // Goes through Update, which leaves the cache as it is, so the numbers describe the last
  // refresh. Callers index the result by name; a sample that was not emitted has no entry and
  // reads as 0.
  static std::map<std::string, double> counts(TextfileCollector& c) {
    prom::VectorMetricSink sink;
    EXPECT_TRUE(c.Update(sink).ok());
    std::map<std::string, double> out;
    for (const auto& m : sink.metrics) {
      const std::string& name = m->GetDesc()->FqName();
      if (name == "node_textfile_files_total" || name == "node_textfile_metrics_total" ||
          name == "node_textfile_scrape_error") {
        out[name] = m->Value();
      }
    }
    return out;
  }
  // Sets access and modification time alike. With AT_SYMLINK_NOFOLLOW a path that is a symbolic
  // link has its own times changed, not those of its target.
  static void setMtime(const std::string& path, time_t sec, long nsec = 0) {
    const struct timespec times[2] = {{sec, nsec}, {sec, nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }

  testing::FakeClock clock_;
  testing::LogCapture log_;
  testing::TempDir tmp_;
};

// Each case publishes its entries, builds a new collector, refreshes once and then checks the file
// list, the log and the totals. The file list is compared in order, and that order is by path, not
// by option: the entries dir/a.prom and dir/./a.prom come back with dir/./a.prom first.
TEST_F(TextfileCollectorTest, DiscoveryOnFixtureTree) {
  const std::string F = kFixtures;
  struct Case {
    std::string name;
    std::vector<std::string> entries;
    std::vector<std::string> files;  // relative to the fixture root
    std::vector<std::string> notable;
    std::string refreshError;  // empty when the refresh succeeds
    double scrapeError;
  };
  // a.prom is a regular file, so looking up a name below it fails with "not a directory". Unlike a
  // path that does not exist, which is logged at DEBUG and passed over, this error ends the whole
  // refresh.
  const std::string enotdir = F + "/dir/a.prom/x.prom";
  // The last row expects no files although dir/a.prom comes first and is valid: a refresh that
  // fails publishes nothing, and this collector has no earlier cache to fall back on. Its empty
  // list of records also shows that RefreshNow returns the error without logging it; the ERROR
  // record belongs to Collect.
  const Case cases[] = {
      {"directory: .prom names only, dot names included, no sub-folders",
       {F + "/dir"},
       {"dir/.hidden.prom", "dir/.prom", "dir/a.prom", "dir/link.prom"},
       {},
       "",
       0},
      {"glob over sub-folders", {F + "/glob/*/x.prom"}, {"glob/one/x.prom", "glob/two/x.prom"}, {}, "", 0},
      {"glob that matches nothing is looked up as spelled",
       {F + "/glob/*/nothing.prom"},
       {},
       {"level=DEBUG msg=\"Path does not exist\" path=" + F + "/glob/*/nothing.prom"},
       "",
       0},
      {"malformed pattern is skipped, other entries still searched",
       {F + "/glob/[", F + "/dir/a.prom"},
       {"dir/a.prom"},
       {"level=WARN msg=\"Invalid glob pattern\" pattern=" + F +
        "/glob/[ error=\"syntax error in pattern: unclosed character class\""},
       "",
       0},
      {"same file named twice is read once",
       {F + "/dir", F + "/dir/a.prom"},
       {"dir/.hidden.prom", "dir/.prom", "dir/a.prom", "dir/link.prom"},
       {},
       "",
       0},
      {"same file under two spellings is read twice",
       {F + "/dir/a.prom", F + "/dir/./a.prom"},
       {"dir/./a.prom", "dir/a.prom"},
       {},
       "",
       0},
      {"file without the suffix is ignored silently", {F + "/dir/b.txt"}, {}, {}, "", 0},
      {"option not given", {""}, {}, {"level=DEBUG msg=\"Path does not exist\" path=\"\""}, "", 0},
      {"file without samples fails alone",
       {F + "/bad", F + "/dir/a.prom"},
       {"dir/a.prom"},
       {"level=WARN msg=\"Failed to process text file\" file=" + F +
        "/bad/comments.prom error=\"no valid metrics found in file\""},
       "",
       1},
      {"path through a regular file ends the refresh",
       {F + "/dir/a.prom", enotdir, F + "/glob/one/x.prom"},
       {},
       {},
       "failed to stat path " + enotdir + ": stat " + enotdir + ": not a directory",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one log, and the constructor writes to it too, so it is emptied before the
    // collector is made.
    log_.Clear();
    auto collector = make(c.entries);
    Status st = collector->RefreshNow();
    if (c.refreshError.empty()) {
      ASSERT_TRUE(st.ok()) << st.error().Message();
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().Message(), c.refreshError);
    }
    std::vector<std::string> want;
    for (const auto& f : c.files) want.push_back(F + "/" + f);
    EXPECT_EQ(collector->GetProcessedFiles(), want);
    EXPECT_EQ(notableRecords(log_), c.notable);
    // Read after RefreshNow because Update does not refresh by itself. A file that could not be
    // used sets the scrape error to 1 even when the refresh as a whole succeeded.
    auto n = counts(*collector);
    EXPECT_EQ(n["node_textfile_files_total"], static_cast<double>(want.size()));
    EXPECT_EQ(n["node_textfile_scrape_error"], c.scrapeError);
    // TearDown runs only once, after the last case, so the flags are put back here for the next
    // one.
    flags::ResetForTesting();
  }
}

// Pins the complete output of one scrape: refresh status, modification times, file samples,
// totals, update status, processing time.
TEST_F(TextfileCollectorTest, OneScrapeInOrder) {
  const std::string a = tmp_.WriteFile("d/a.prom", "# TYPE a counter\na{x=\"1\"} 1\na 3\n");
  const std::string b = tmp_.WriteFile("d/b.prom", "b 2\n");
  setMtime(a, 1000, 900000000);  // the fraction is dropped, not rounded
  setMtime(b, 2000);
  auto collector = make({tmp_.Join("d")});
  auto got = collect(*collector);
  // 1 refresh status, 2 modification times, 3 file samples, 3 totals, 1 update status and 1
  // processing time make 11.
  ASSERT_EQ(got.size(), 11u);
  // The measured time has no fixed value, so only its name and its place at the end are checked
  // before it is removed from the comparison.
  EXPECT_EQ(got.back().rfind("node_textfile_processing_time_seconds ", 0), 0u);
  got.pop_back();
  EXPECT_THAT(got, ElementsAre("node_textfile_collector_status{subsystem=\"refresh\"} 1",
                               "node_textfile_mtime_seconds{file=\"" + a + "\"} 1000",
                               "node_textfile_mtime_seconds{file=\"" + b + "\"} 2000",
                               "a{file=\"" + a + "\",line=\"2\",x=\"1\"} 1",  //
                               "a{file=\"" + a + "\",line=\"3\"} 3",          //
                               "b{file=\"" + b + "\",line=\"1\"} 2",          //
                               "node_textfile_files_total 2",                 //
                               "node_textfile_metrics_total 3",               //
                               "node_textfile_scrape_error 0",                //
                               "node_textfile_collector_status{subsystem=\"update\"} 1"));
  // A file can be asked for by its full path or by its base name; a name that matches no cached
  // file gives 0.
  EXPECT_EQ(collector->GetFileMetrics(a), 2u);
  EXPECT_EQ(collector->GetFileMetrics("b.prom"), 1u);
  EXPECT_EQ(collector->GetFileMetrics("line: nothing"), 0u);
  // The first record comes from the constructor, the others from the scrape. The refresh record is
  // matched by prefix because its duration varies.
  EXPECT_THAT(log_.Lines(),
              ElementsAre("level=INFO msg=\"Textfile directories initialized\" count=1",
                          "level=INFO msg=\"Refreshing text files\"", "level=DEBUG msg=\"Found text files\" count=2",
                          ::testing::StartsWith("level=INFO msg=\"Text files refreshed\" files=2 metrics=3 errors=0 "
                                                "duration_seconds="),
                          "level=DEBUG msg=\"Textfile metrics updated\" files=2 metrics=3"));
}

// The set is the same with no directory configured, and names found in files are not announced. A
// clash between a file's metric and one of these therefore shows only when samples are gathered,
// not at registration.
TEST_F(TextfileCollectorTest, DescribeSendsTheSixOwnDescriptors) {
  auto collector = make({""});
  prom::VectorDescSink sink;
  collector->Describe(sink);
  std::vector<std::string> got;
  for (const auto& d : sink.descs) got.push_back(d->String());
  EXPECT_THAT(
      got,
      ElementsAre(
          "Desc{fqName: \"node_textfile_collector_status\", help: \"Textfile collector status (1 = success, 0 = "
          "failure)\", constLabels: {}, variableLabels: {subsystem}}",
          "Desc{fqName: \"node_textfile_mtime_seconds\", help: \"Unix timestamp of the last modification time of "
          "successfully read text files\", constLabels: {}, variableLabels: {file}}",
          "Desc{fqName: \"node_textfile_scrape_error\", help: \"Indicates if there was an error opening or reading a "
          "file (1 = error, 0 = success)\", constLabels: {}, variableLabels: {}}",
          "Desc{fqName: \"node_textfile_files_total\", help: \"Total number of text files processed\", constLabels: "
          "{}, variableLabels: {}}",
          "Desc{fqName: \"node_textfile_metrics_total\", help: \"Total number of metrics processed\", constLabels: "
          "{}, variableLabels: {}}",
          "Desc{fqName: \"node_textfile_processing_time_seconds\", help: \"Time spent processing text files\", "
          "constLabels: {}, variableLabels: {}}"));
}

// The three files hold an identical sample, so only the file label tells them apart. If the paths
// were folded into a key that treats '-', '_' and '.' alike, the count would drop from 3 to 1.
TEST_F(TextfileCollectorTest, PathsDifferingOnlyInPunctuationKeepAllMetrics) {
  tmp_.WriteFile("d/x-y.prom", "m{a=\"1\"} 1\n");
  tmp_.WriteFile("d/x_y.prom", "m{a=\"1\"} 1\n");
  tmp_.WriteFile("d/x.y.prom", "m{a=\"1\"} 1\n");
  auto collector = make({tmp_.Join("d")});
  ASSERT_TRUE(collector->RefreshNow().ok());
  EXPECT_EQ(counts(*collector)["node_textfile_metrics_total"], 3);
  EXPECT_EQ(collector->GetFileMetrics("x-y.prom"), 1u);
  EXPECT_EQ(collector->GetFileMetrics("x_y.prom"), 1u);
  EXPECT_EQ(collector->GetFileMetrics("x.y.prom"), 1u);
}

// Walks one collector through a bad file, its repair and then a refresh that fails outright, to
// separate errors of single files from errors of the refresh.
TEST_F(TextfileCollectorTest, ScrapeErrorFollowsTheLastRefresh) {
  tmp_.WriteFile("d/sub/good.prom", "g 1\n");
  tmp_.WriteFile("d/sub/bad.prom", "not a sample\n");
  // The files are named directly rather than through their directory, so that turning d/sub into a
  // file later makes the lookup of good.prom itself fail.
  auto collector = make({tmp_.Join("d/sub/good.prom"), tmp_.Join("d/sub/bad.prom")});
  // A file that cannot be parsed does not make the refresh fail; it is reported only through the
  // scrape error.
  ASSERT_TRUE(collector->RefreshNow().ok());
  EXPECT_EQ(counts(*collector)["node_textfile_scrape_error"], 1);
  tmp_.WriteFile("d/sub/bad.prom", "b 1\n");
  ASSERT_TRUE(collector->RefreshNow().ok());
  EXPECT_EQ(counts(*collector)["node_textfile_scrape_error"], 0);
  EXPECT_EQ(counts(*collector)["node_textfile_files_total"], 2);

  // A refresh that fails keeps the previous cache in service.
  std::filesystem::remove_all(tmp_.Join("d/sub"));
  tmp_.WriteFile("d/sub", "now a file\n");
  // Six minutes is past the five-minute interval, so the next scrape has to refresh and runs into
  // the broken path.
  clock_.Advance(std::chrono::minutes(6));
  auto got = collect(*collector);
  EXPECT_EQ(got.front(), "node_textfile_collector_status{subsystem=\"refresh\"} 0");
  // The error flag follows the failed refresh while the file count still comes from the old cache,
  // so 1 and 2 stand side by side in the same scrape.
  EXPECT_THAT(got, ::testing::Contains("node_textfile_scrape_error 1"));
  EXPECT_THAT(got, ::testing::Contains("node_textfile_files_total 2"));
  EXPECT_THAT(notableRecords(log_),
              ::testing::Contains("level=ERROR msg=\"Failed to refresh text files\" error=\"failed to stat path " +
                                  tmp_.Join("d/sub/good.prom") + ": stat " + tmp_.Join("d/sub/good.prom") +
                                  ": not a directory\""));
  // ... and the next scrape tries again.
  EXPECT_EQ(collect(*collector).front(), "node_textfile_collector_status{subsystem=\"refresh\"} 0");
}

// Construction succeeds without parsed flags and only logs a warning; the directories are then
// fetched again by a later refresh.
TEST_F(TextfileCollectorTest, FlagsNotParsedYetAreTakenAtTheFirstRefreshAfterTheParse) {
  flags::ResetForTesting();
  auto collector = makeUnparsed();
  EXPECT_THAT(log_.Lines(), ElementsAre("level=WARN msg=\"Initial textfile paths setup failed\" "
                                        "error=\"command-line flags not parsed yet\""));
  log_.Clear();
  // Even with no directories known, the scrape is not cut short: it reports the failed refresh,
  // then still runs the update over an empty cache, hence files=0 metrics=0.
  auto first = collect(*collector);
  EXPECT_EQ(first.front(), "node_textfile_collector_status{subsystem=\"refresh\"} 0");
  EXPECT_THAT(first, ::testing::Contains("node_textfile_scrape_error 1"));
  EXPECT_THAT(notableRecords(log_), ElementsAre("level=ERROR msg=\"Failed to refresh text files\" "
                                                "error=\"command-line flags not parsed yet\"",
                                                "level=DEBUG msg=\"Textfile metrics updated\" files=0 metrics=0"));

  const std::string a = tmp_.WriteFile("a.prom", "a 1\n");
  publishDirectories({a});
  log_.Clear();
  auto second = collect(*collector);  // no time has passed: the failed refresh did not count
  EXPECT_EQ(second.front(), "node_textfile_collector_status{subsystem=\"refresh\"} 1");
  EXPECT_THAT(second, ::testing::Contains("node_textfile_scrape_error 0"));
  EXPECT_THAT(log_.Lines(), ::testing::Contains("level=INFO msg=\"Textfile directories initialized\" count=1"));
  EXPECT_EQ(collector->GetProcessedFiles(), std::vector<std::string>{a});
}

// Follows one file through the interval: unchanged at 4 and at exactly 5 minutes, reread one
// nanosecond later. The cached value, not the file, decides what a scrape shows in between.
TEST_F(TextfileCollectorTest, CacheExpiresAfterFiveMinutesStrictly) {
  const std::string a = tmp_.WriteFile("a.prom", "m 1\n");
  auto collector = make({a});
  const std::string sample = "m{file=\"" + a + "\",line=\"1\"} ";
  auto got = collect(*collector);
  EXPECT_EQ(got.front(), "node_textfile_collector_status{subsystem=\"refresh\"} 1");
  EXPECT_THAT(got, ::testing::Contains(sample + "1"));

  tmp_.WriteFile("a.prom", "m 2\n");
  clock_.Advance(std::chrono::minutes(4));
  got = collect(*collector);
  // A scrape served from the cache sends no refresh status at all, so the modification times come
  // first.
  EXPECT_EQ(got.front().rfind("node_textfile_mtime_seconds", 0), 0u) << "no refresh sample";
  EXPECT_THAT(got, ::testing::Contains(sample + "1"));

  clock_.Advance(std::chrono::minutes(1));  // exactly the interval: still fresh
  EXPECT_THAT(collect(*collector), ::testing::Contains(sample + "1"));

  clock_.Advance(std::chrono::nanoseconds(1));
  got = collect(*collector);
  EXPECT_EQ(got.front(), "node_textfile_collector_status{subsystem=\"refresh\"} 1");
  EXPECT_THAT(got, ::testing::Contains(sample + "2"));

  // A deleted file is served from the cache until the next refresh drops it.
  std::filesystem::remove(a);
  clock_.Advance(std::chrono::minutes(2));
  EXPECT_THAT(collect(*collector), ::testing::Contains(sample + "2"));
  // 2 and 4 minutes make 6 since the last refresh, past the limit. The missing file is then simply
  // left out, and the count falls to 0.
  clock_.Advance(std::chrono::minutes(4));
  got = collect(*collector);
  EXPECT_THAT(got, ::testing::Not(::testing::Contains(sample + "2")));
  EXPECT_THAT(got, ::testing::Contains("node_textfile_files_total 0"));

  // A clock that went back leaves the age unknown: refresh.
  clock_.Advance(-std::chrono::hours(1));
  EXPECT_EQ(collect(*collector).front(), "node_textfile_collector_status{subsystem=\"refresh\"} 1");

  // Update alone never refreshes.
  tmp_.WriteFile("a.prom", "m 3\n");
  clock_.Advance(std::chrono::hours(1));
  // The file exists again and the cache is an hour old, yet the count stays 0: only Collect and
  // RefreshNow bring the cache up to date.
  EXPECT_THAT(update(*collector), ::testing::Contains("node_textfile_files_total 0"));
}

// The limit is inclusive: a file of exactly kMax bytes is read whole, one byte more is refused.
TEST_F(TextfileCollectorTest, SizeBound) {
  constexpr std::size_t kMax = textfile::kMaxFileBytes;
  // Builds a file of exactly the given size holding one sample, padded with comment lines so that
  // only the size can cause a rejection. For 10485760 bytes that is 4 bytes of sample, 174 lines
  // of 60000 and a last one of 45756.
  auto padded = [](std::size_t size) {
    std::string s = "m 1\n";
    while (s.size() < size) {
      const std::size_t left = size - s.size();
      // A comment line takes at least two bytes, '#' and the newline. With one byte left, len - 2
      // would wrap around to a huge unsigned length, so a bare newline fills the gap.
      if (left == 1) {
        s += '\n';
        break;
      }
      const std::size_t len = std::min<std::size_t>(left, 60000);
      s += '#' + std::string(len - 2, 'x') + '\n';
    }
    return s;
  };
  const std::string ok = tmp_.WriteFile("d/ok.prom", padded(kMax));
  const std::string big = tmp_.WriteFile("d/big.prom", padded(kMax + 1));
  // Confirms the helper's arithmetic first; a size off by one would make the checks below test the
  // wrong side of the limit.
  ASSERT_EQ(std::filesystem::file_size(ok), kMax);
  ASSERT_EQ(std::filesystem::file_size(big), kMax + 1);

  auto read = textfile::readTextFile(big);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().Message(), "file size exceeds maximum limit: 10485761 bytes");
  // The error can be recognised by its kind as well as by its text, so callers need not compare
  // messages.
  EXPECT_TRUE(read.error().Is(textfile::kFileTooLarge));
  auto whole = textfile::readTextFile(ok);
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(whole->content.size(), kMax);

  // In a refresh the oversized file is skipped with a warning, and its neighbour is still
  // processed.
  auto collector = make({tmp_.Join("d")});
  ASSERT_TRUE(collector->RefreshNow().ok());
  EXPECT_EQ(collector->GetProcessedFiles(), std::vector<std::string>{ok});
  EXPECT_THAT(notableRecords(log_), ElementsAre("level=WARN msg=\"Failed to process text file\" file=" + big +
                                                " error=\"file size exceeds maximum limit: 10485761 bytes\""));
}

// A missing path is reported by the stat step, while a directory or a device exists and is turned
// down for not being a regular file.
TEST_F(TextfileCollectorTest, ReaderErrorsAndModificationTimes) {
  const std::string dir = tmp_.Join("d");
  const std::string f = tmp_.WriteFile("d/f.prom", "m 1\n");
  struct Case {
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {tmp_.Join("d/missing.prom"),
       "failed to open file: stat " + tmp_.Join("d/missing.prom") + ": no such file or directory"},
      {dir, "failed to open file: open " + dir + ": not a regular file"},
      {"/dev/null", "failed to open file: open /dev/null: not a regular file"},
  };
  for (const auto& c : cases) {
    auto got = textfile::readTextFile(c.path);
    ASSERT_FALSE(got.ok()) << c.path;
    EXPECT_EQ(got.error().Message(), c.error);
  }
  // The seconds are rounded down, also before 1970: {-1, 500000000} is half a second before the
  // epoch and gives -1, where cutting towards zero would give 0.
  const std::pair<std::pair<time_t, long>, std::int64_t> times[] = {
      {{1000, 900000000}, 1000}, {{-1, 500000000}, -1}, {{0, 0}, 0}};
  for (const auto& [t, want] : times) {
    setMtime(f, t.first, t.second);
    auto got = textfile::readTextFile(f);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->mtimeSeconds, want);
    EXPECT_EQ(got->content, "m 1\n");
  }
}

// Every entry here ends in .prom, so each one reaches the reader. A reader that opened the pipe in
// the ordinary way would wait for a writer, and one that read /dev/zero would not reach an end.
TEST_F(TextfileCollectorTest, PipesAndDevicesNeverBlockAndNoDescriptorStaysOpen) {
  // The iterator holds a descriptor of its own while it counts. It is included in both counts, so
  // the comparison still works.
  auto openDescriptors = [] {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
  };
  const std::string pipe = tmp_.Join("d/pipe.prom");
  tmp_.WriteFile("d/a.prom", "a 1\n");
  tmp_.WriteFile("d/empty.prom", "");
  // The explicit length is needed because the data begins with a zero byte, at which a plain C
  // string would end.
  tmp_.WriteFile("d/binary.prom", std::string("\x00\xff\xfe\n\x7f", 5));
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
  std::filesystem::create_symlink("/dev/zero", tmp_.Join("d/zero.prom"));
  std::filesystem::create_symlink(tmp_.Join("d/nowhere"), tmp_.Join("d/dangling.prom"));
  auto collector = make({tmp_.Join("d")});

  const std::size_t before = openDescriptors();
  // Repeating the refresh makes a descriptor left open for each file add up instead of showing
  // just once.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(collector->RefreshNow().ok());
  EXPECT_EQ(openDescriptors(), before);
  EXPECT_EQ(collector->GetProcessedFiles(), std::vector<std::string>{tmp_.Join("d/a.prom")});
  auto notable = notableRecords(log_);
  const std::string z = tmp_.Join("d/zero.prom");
  EXPECT_THAT(notable, ::testing::Contains("level=WARN msg=\"Failed to process text file\" file=" + pipe +
                                           " error=\"failed to open file: open " + pipe + ": not a regular file\""));
  EXPECT_THAT(notable, ::testing::Contains("level=WARN msg=\"Failed to process text file\" file=" + z +
                                           " error=\"failed to open file: open " + z + ": not a regular file\""));
  EXPECT_THAT(notable, ::testing::Contains(
                           HasSubstr("file=" + tmp_.Join("d/dangling.prom") + " error=\"failed to open file: stat ")));
  EXPECT_THAT(notable, ::testing::Contains(HasSubstr("file=" + tmp_.Join("d/empty.prom") +
                                                     " error=\"no valid metrics found in file\"")));
}

// The file's sample shares its name with one of the collector's own metrics but not its help text.
// Registration succeeds; the conflict appears in Gather and fails the entire answer with status
// 500, not just the one file.
TEST_F(TextfileCollectorTest, FileNamedLikeAnotherMetricFailsTheScrape) {
  tmp_.WriteFile("d/clash.prom", "node_textfile_scrape_error 1\n");
  auto collector = make({tmp_.Join("d")});
  auto registry = std::make_shared<exporter::Registry>();
  registry->Register(collector);
  prom::MetricsRegistry promReg;
  ASSERT_TRUE(promReg.Register(registry).ok());

  auto gathered = promReg.Gather();
  ASSERT_FALSE(gathered.ok());
  EXPECT_THAT(gathered.error().Message(), HasSubstr("node_textfile_scrape_error"));
  EXPECT_THAT(gathered.error().Message(), HasSubstr("has help"));

  auto answer = prom::ServeMetrics(promReg, "", {});
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.body.rfind("An error has occurred while serving metrics:\n\n", 0), 0u);
}

// Scrapes on several threads while refreshes run and the files are replaced
// underneath: every scrape sees one whole cache, and nothing breaks.
TEST_F(TextfileCollectorTest, ConcurrentCollectWithRefreshes) {
  constexpr int kFiles = 4;
  constexpr int kLines = 40;
  // Each version has the same 40 lines with the version number as value, so a complete file
  // contributes 40 samples whichever version is read.
  auto content = [](int version) {
    std::string s;
    for (int l = 0; l < kLines; ++l) s += fmt::format("m{{l=\"{}\"}} {}\n", l, version);
    return s;
  };
  for (int f = 0; f < kFiles; ++f) tmp_.WriteFile(fmt::format("d/f{}.prom", f), content(0));
  publishDirectories({tmp_.Join("d")});
  auto made = NewTextFileCollector({.clock = &clock_, .logWriter = [](std::string_view) {}});
  ASSERT_TRUE(made.ok());
  std::shared_ptr<TextfileCollector> collector = *made;

  std::atomic<bool> stop{false};
  std::atomic<int> inconsistent{0};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {  // rewrites: atomic replacement, and in place
    // The new content is first written under .tmp, a name without the .prom suffix that discovery
    // passes over, and then renamed onto f0 to f3 in turn. f0 is also rewritten in place, so a
    // refresh may catch it incomplete; the scrapes therefore check agreement within a scrape, not
    // fixed totals.
    for (int v = 1; !stop; ++v) {
      const std::string tmp = tmp_.WriteFile("d/.tmp", content(v));
      std::filesystem::rename(tmp, tmp_.Join(fmt::format("d/f{}.prom", v % kFiles)));
      tmp_.WriteFile("d/f0.prom", content(v));
    }
  });
  threads.emplace_back([&] {
    while (!stop) {
      (void)collector->RefreshNow();
      clock_.Advance(std::chrono::minutes(3));
    }
  });
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 60; ++i) {
        prom::VectorMetricSink sink;
        collector->Collect(sink);
        // Starting at -1 makes a missing total count as a mismatch, since the counters below
        // cannot be negative.
        double files = -1, metrics = -1;
        int mtimes = 0, samples = 0;
        for (const auto& m : sink.metrics) {
          const std::string& n = m->GetDesc()->FqName();
          if (n == "node_textfile_mtime_seconds") ++mtimes;
          if (n == "m") ++samples;
          if (n == "node_textfile_files_total") files = m->Value();
          if (n == "node_textfile_metrics_total") metrics = m->Value();
        }
        // The totals and the samples they count must come from the same cache. Switching to a
        // newer cache halfway through a scrape would make them differ.
        if (files != mtimes || metrics != samples) ++inconsistent;
        (void)collector->GetProcessedFiles();
        (void)collector->GetFileMetrics("f1");
      }
    });
  }
  // Threads 0 and 1 write and refresh until told to stop, so the scrapers are joined first; that
  // keeps the disturbance going through their last scrape.
  for (std::size_t t = 2; t < threads.size(); ++t) threads[t].join();
  stop = true;
  threads[0].join();
  threads[1].join();
  EXPECT_EQ(inconsistent, 0);
}

// A file that alternates between many lines and one: each refresh that
// shrinks the cache by megabytes hands the freed memory back once the last
// scrape holding the old cache is done, whichever thread that is. Scrapes
// through the metrics registry (which holds the old samples until its next
// gathering) run meanwhile and always see one whole cache.
TEST_F(TextfileCollectorTest, ConcurrentScrapesWhileTheCacheShrinks) {
  std::string big;
  // Some 5 MB of samples: freeing them leaves megabytes more free than used.
  for (int i = 0; i < 30000; ++i) big += fmt::format("m{{a=\"{:040}\"}} 1\n", i);
  const std::string path = tmp_.WriteFile("d/f.prom", big);
  publishDirectories({tmp_.Join("d")});
  auto made = NewTextFileCollector({.clock = &clock_, .logWriter = [](std::string_view) {}});
  ASSERT_TRUE(made.ok());
  std::shared_ptr<TextfileCollector> collector = *made;
  auto registry = std::make_shared<exporter::Registry>();
  registry->Register(collector);
  prom::MetricsRegistry promReg;
  ASSERT_TRUE(promReg.Register(registry).ok());

  std::atomic<bool> stop{false};
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      while (!stop) {
        const prom::Exposition answer = prom::ServeMetrics(promReg, "", {});
        // The trailing newline is part of the match: without it, "1" would also accept any total
        // that merely begins with 1.
        const bool whole = answer.body.find("node_textfile_metrics_total 30000\n") != std::string::npos ||
                           answer.body.find("node_textfile_metrics_total 1\n") != std::string::npos;
        if (answer.status != 200 || !whole) ++failed;
      }
    });
  }
  // Even rounds write the single line and odd rounds the 30000, so the cache shrinks twice and
  // ends large after round 3, which the final count relies on. Each file is fully written before
  // this thread refreshes.
  for (int round = 0; round < 4; ++round) {
    tmp_.WriteFile("d/f.prom", round % 2 == 0 ? "m 1\n" : big);
    EXPECT_TRUE(collector->RefreshNow().ok());
  }
  stop = true;
  for (auto& th : threads) th.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(collector->GetFileMetrics(path), 30000u);
}

// Round 0 starts with a cache that was never filled, later rounds with an expired one; in both
// cases six simultaneous scrapes may cause only one refresh.
TEST_F(TextfileCollectorTest, ConcurrentScrapesOfAStaleCacheShareOneRefresh) {
  std::string content;
  for (int i = 0; i < 2000; ++i) content += fmt::format("m{{a=\"{}\"}} {}\n", i, i);
  tmp_.WriteFile("d/big.prom", content);
  tmp_.WriteFile("d/small.prom", "s 1\n");
  auto collector = make({tmp_.Join("d")});

  for (int round = 0; round < 3; ++round) {
    log_.Clear();
    constexpr int kScrapes = 6;
    std::atomic<int> ready{0};
    std::vector<std::vector<std::string>> got(kScrapes);
    std::vector<std::thread> threads;
    for (int t = 0; t < kScrapes; ++t) {
      // t is captured by value because the loop changes it while the threads run. Each thread
      // writes only its own slot of got, which already has its full size, so no lock is needed.
      threads.emplace_back([&, t] {
        ++ready;
        while (ready.load() < kScrapes) std::this_thread::yield();
        got[t] = collect(*collector);
      });
    }
    for (auto& th : threads) th.join();
    int refreshes = 0;
    for (const auto& l : log_.Lines()) refreshes += l.find("msg=\"Text files refreshed\"") != std::string::npos;
    // The first scrape of a round finds the cache due; every later one
    // either waits for that refresh or finds the cache fresh.
    EXPECT_EQ(refreshes, 1) << "round " << round;
    // Every scrape has to show the refreshed cache, 2000 + 1 samples, including those that waited.
    // Only a failed refresh status is ruled out, so a scrape that did not refresh itself need not
    // send one.
    for (const auto& g : got) {
      EXPECT_EQ(std::count(g.begin(), g.end(), "node_textfile_metrics_total 2001"), 1);
      EXPECT_EQ(std::count(g.begin(), g.end(), "node_textfile_collector_status{subsystem=\"refresh\"} 0"), 0);
    }
    // The interval must be exceeded, not just reached, for the cache to be due again.
    clock_.Advance(TextfileCollector::kRefreshInterval + std::chrono::seconds(1));
  }
}

}  // namespace
}  // namespace mirebeck::metrics
