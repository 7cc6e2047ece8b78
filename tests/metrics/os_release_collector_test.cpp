/*
 * Drives OSReleaseCollector against real files in a temporary host root, with a fake clock and a
 * captured log, so loading, reloading and publishing can be checked without touching the machine's
 * own files. A test writes its files first and then calls Make, because New already does a first
 * load; Scrape then collects into a fresh sink and hands back plain samples. Time moves only
 * through clock_, which decides whether a scrape reads the file again. Two table tests call the
 * version and date helpers directly, and the last test runs scrapes on several threads while the
 * file is replaced.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "metrics/os_release.h"
#include "prom/sink.h"
#include "support/fake_clock.h"
#include "support/fixtures.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace mirebeck::metrics {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A flat copy of one metric, so a test can compare scrapes after the sink that held them is gone.
struct Sample {
  std::string name;
  std::vector<std::string> labels;
  double value;
};

std::vector<Sample> Samples(prom::VectorMetricSink& sink) {
  std::vector<Sample> out;
  for (const auto& m : sink.metrics) out.push_back({m->GetDesc()->FqName(), m->LabelValues(), m->Value()});
  return out;
}

// A host root with the three candidate places.
class OSReleaseCollectorTest : public ::testing::Test {
 protected:
  std::string Etc() const { return root_.Join("etc/os-release"); }
  std::string UsrLib() const { return root_.Join("usr/lib/os-release"); }
  std::string Plist() const { return root_.Join("System/Library/CoreServices/SystemVersion.plist"); }

  // With no argument the candidates are tried in the order etc, usr/lib, plist. New succeeds even
  // when no candidate can be loaded, so a non-null result does not mean that there is a record.
  // The failure is an EXPECT because ASSERT cannot be used in a function that returns a value.
  std::shared_ptr<OSReleaseCollector> Make(std::vector<std::string> files = {}) {
    OSReleaseOptions opts;
    opts.paths.osReleaseFiles = files.empty() ? std::vector<std::string>{Etc(), UsrLib(), Plist()} : files;
    opts.clock = &clock_;
    opts.logWriter = log_.Writer();
    auto c = OSReleaseCollector::New(std::move(opts));
    EXPECT_TRUE(c.ok());
    return c.ok() ? *c : nullptr;
  }

  std::vector<Sample> Scrape(OSReleaseCollector& c) {
    prom::VectorMetricSink sink;
    c.Collect(sink);
    return Samples(sink);
  }

  // The collector keeps working with clock_ and log_ after Make returns. Tests hold it in a local
  // variable, which is destroyed before these fixture members.
  testing::TempDir root_;
  testing::FakeClock clock_;
  testing::LogCapture log_;
};

TEST_F(OSReleaseCollectorTest, PublishesTheThreeGauges) {
  root_.WriteFile("etc/os-release", testing::ReadFixture("os_release", "fedora-os-release"));
  auto c = Make();
  const auto samples = Scrape(*c);
  ASSERT_EQ(samples.size(), 3u);
  EXPECT_EQ(samples[0].name, "node_os_release_info");
  EXPECT_EQ(samples[0].value, 1);
  // Labels are compared by position, in the order that the descriptor check further down pins:
  // index 4 is id, index 8 is name and index 14 is version_id. Keys absent from the record give
  // empty strings, not missing labels.
  EXPECT_THAT(samples[0].labels,
              ElementsAre("", "https://fedoraproject.org/", "https://bugzilla.redhat.com/", "platform:f39", "fedora",
                          "", "", "", "Fedora Linux", "Fedora Linux 39 (Workstation Edition)", "Workstation Edition",
                          "workstation", "39 (Workstation Edition)", "", "39"));
  EXPECT_EQ(samples[1].name, "node_os_release_version");
  EXPECT_THAT(samples[1].labels, ElementsAre("fedora", "", "Fedora Linux"));
  // The number comes from VERSION_ID, while GetOSVersion returns the longer VERSION text.
  EXPECT_EQ(samples[1].value, 39);
  EXPECT_EQ(samples[2].name, "node_os_release_support_end_timestamp_seconds");
  EXPECT_THAT(samples[2].labels, IsEmpty());
  EXPECT_EQ(samples[2].value, 1731369600);  // 2024-11-12T00:00:00Z

  EXPECT_EQ(c->GetOSName(), "Fedora Linux");
  EXPECT_EQ(c->GetOSVersion(), "39 (Workstation Edition)");
  EXPECT_EQ(c->GetOSVersionValue(), 39);

  // Describe lists all three descriptors, whatever the current record contains. Collect can
  // publish fewer, as later tests show.
  prom::VectorDescSink descs;
  c->Describe(descs);
  ASSERT_EQ(descs.descs.size(), 3u);
  EXPECT_EQ(descs.descs[0]->FqName(), "node_os_release_info");
  EXPECT_EQ(descs.descs[0]->Help(),
            "Operating system information metric labeled by build_id, id, id_like, image_id, image_version, name, "
            "pretty_name, variant, variant_id, version, version_codename, version_id.");
  EXPECT_THAT(
      descs.descs[0]->VariableLabels(),
      ElementsAre("build_id", "home_url", "bug_report_url", "platform_id", "id", "id_like", "image_id", "image_version",
                  "name", "pretty_name", "variant", "variant_id", "version", "version_codename", "version_id"));
  EXPECT_EQ(descs.descs[1]->Help(), "Metric containing the major.minor part of the OS version.");
  EXPECT_EQ(descs.descs[2]->FqName(), "node_os_release_support_end_timestamp_seconds");
  EXPECT_EQ(descs.descs[2]->Help(), "Metric containing the end-of-life date timestamp of the OS.");
}

TEST_F(OSReleaseCollectorTest, SuccessfulLoadLogsInOrder) {
  root_.WriteFile("usr/lib/os-release", testing::ReadFixture("os_release", "ubuntu-os-release"));
  auto c = Make();
  // The missing etc file comes first in the list but leaves no line here: a candidate that does
  // not exist is passed over silently. The lines also pin the log quoting, where a value with
  // blanks is quoted and a plain one such as Ubuntu is not.
  EXPECT_THAT(log_.Take(), ElementsAre("level=INFO msg=\"Loading OS data from available files\"",
                                       "level=INFO msg=\"Processed OS data\" name=Ubuntu "
                                       "version=\"22.04.3 LTS (Jammy Jellyfish)\" id=ubuntu",
                                       "level=INFO msg=\"OS data loaded successfully\" file=" + UsrLib()));
  // Within the refresh interval a scrape reads nothing and logs nothing.
  EXPECT_EQ(Scrape(*c).size(), 2u);
  // Take also empties the capture, so this sees only what was logged since the call above.
  EXPECT_THAT(log_.Take(), IsEmpty());
}

// An existing file without any keys is a successful load, so the search stops there and Ubuntu is
// never read. The info metric is still published with 15 empty labels, while a version value of 0
// and an absent support end date publish nothing.
TEST_F(OSReleaseCollectorTest, EmptyEtcFileWins) {
  root_.WriteFile("etc/os-release", "");
  root_.WriteFile("usr/lib/os-release", testing::ReadFixture("os_release", "ubuntu-os-release"));
  auto c = Make();
  const auto samples = Scrape(*c);
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(samples[0].name, "node_os_release_info");
  EXPECT_EQ(samples[0].labels, std::vector<std::string>(15, ""));
  EXPECT_EQ(c->GetOSName(), "");
}

TEST_F(OSReleaseCollectorTest, DanglingLinkCountsAsMissing) {
  ::mkdir(root_.Join("etc").c_str(), 0755);
  // The link itself exists but its target does not. The candidate must therefore be judged by what
  // the link leads to, and skipped without the warning that a file failing to open would get.
  ASSERT_EQ(::symlink(root_.Join("nowhere").c_str(), Etc().c_str()), 0);
  root_.WriteFile("usr/lib/os-release", testing::ReadFixture("os_release", "ubuntu-os-release"));
  auto c = Make();
  EXPECT_EQ(c->GetOSName(), "Ubuntu");
  for (const auto& line : log_.Take()) EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr("WARN"))) << line;
}

TEST_F(OSReleaseCollectorTest, UnopenableFileIsWarnedAndSkipped) {
  ASSERT_EQ(::mkdir(root_.Join("etc").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(Etc().c_str(), 0755), 0);  // exists, but not a file
  root_.WriteFile("System/Library/CoreServices/SystemVersion.plist",
                  testing::ReadFixture("os_release", "SystemVersion.plist"));
  auto c = Make();
  EXPECT_EQ(c->GetOSName(), "macOS");
  // The version text is 14.2.1, and only major and minor enter the number.
  EXPECT_EQ(c->GetOSVersionValue(), 14.2);
  const auto lines = log_.Take();
  ASSERT_GE(lines.size(), 2u);
  // Index 0 is the line that announces the load, so the first candidate's warning is at index 1.
  // The usr/lib file is missing and the plist then supplies the record.
  EXPECT_EQ(lines[1], "level=WARN msg=\"Failed to load OS data from file\" file=" + Etc() +
                          " error=\"failed to open file: open " + Etc() + ": is a directory\"");
}

// Two different failures come before a good file: a name whose format has no parser, and a line of
// 70,005 bytes, which is over the scanner's limit. Neither ends the search. The five log lines are
// the announcement, two warnings, the processed record and the loaded file.
TEST_F(OSReleaseCollectorTest, OtherFailuresAreWarnedAndSkipped) {
  const std::string unsupported = root_.WriteFile("etc/os-version.txt", "NAME=x\n");
  root_.WriteFile("etc/os-release", "NAME=" + std::string(70000, 'x') + "\n");
  root_.WriteFile("usr/lib/os-release", "NAME=fallback\n");
  auto c = Make({unsupported, Etc(), UsrLib()});
  EXPECT_EQ(c->GetOSName(), "fallback");
  const auto lines = log_.Take();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[1], "level=WARN msg=\"Failed to load OS data from file\" file=" + unsupported +
                          " error=\"unsupported file format\"");
  EXPECT_EQ(lines[2], "level=WARN msg=\"Failed to load OS data from file\" file=" + Etc() +
                          " error=\"parsing failed: scanning failed: token too long\"");
}

TEST_F(OSReleaseCollectorTest, NoFileAtAll) {
  auto c = Make();
  EXPECT_THAT(log_.Take(), ElementsAre("level=INFO msg=\"Loading OS data from available files\"",
                                       "level=WARN msg=\"Initial OS data load failed\" "
                                       "error=\"all attempts to load OS data failed: file not found\""));
  // Every scrape tries again, without waiting for the refresh interval.
  for (int i = 0; i < 2; ++i) {
    // With no record at all a scrape publishes nothing, and logs both the failed refresh and the
    // failed update. Collect has no way to return the error, so the log is where it shows.
    EXPECT_THAT(Scrape(*c), IsEmpty());
    EXPECT_THAT(log_.Take(), ElementsAre("level=INFO msg=\"Loading OS data from available files\"",
                                         "level=ERROR msg=\"Failed to refresh OS data\" "
                                         "error=\"all attempts to load OS data failed: file not found\"",
                                         "level=ERROR msg=\"Failed to update metrics\" error=\"no OS data found\""));
  }
  // Update returns the error that Collect only logs, and callers can recognise it with Is.
  prom::VectorMetricSink sink;
  Status st = c->Update(sink);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(kNoOSDataFound));

  // The clock has not moved since Make, so this scrape loads the new file only because no earlier
  // load succeeded. The single sample is the info metric, as there is no VERSION_ID.
  root_.WriteFile("etc/os-release", "NAME=late\n");
  EXPECT_EQ(Scrape(*c).size(), 1u);
  EXPECT_EQ(c->GetOSName(), "late");
}

TEST_F(OSReleaseCollectorTest, ReloadsOnlyAfterThirtyMinutes) {
  root_.WriteFile("etc/os-release", "NAME=one\nVERSION_ID=1\n");
  auto c = Make();
  root_.WriteFile("etc/os-release", "NAME=two\nVERSION_ID=2\n");
  // At exactly 30 minutes the old record still stands; one nanosecond more makes the scrape
  // reload. This pins a strict comparison, not "at least 30 minutes".
  clock_.Advance(std::chrono::minutes(30));
  Scrape(*c);
  EXPECT_EQ(c->GetOSName(), "one");
  clock_.Advance(std::chrono::nanoseconds(1));
  const auto samples = Scrape(*c);
  EXPECT_EQ(c->GetOSName(), "two");
  ASSERT_EQ(samples.size(), 2u);
  EXPECT_EQ(samples[1].value, 2);
}

TEST_F(OSReleaseCollectorTest, FailedReloadKeepsTheRecord) {
  root_.WriteFile("etc/os-release", testing::ReadFixture("os_release", "fedora-os-release"));
  auto c = Make();
  const auto before = Scrape(*c);
  ASSERT_EQ(::unlink(Etc().c_str()), 0);
  // Drops the lines of the first load, so that the check below sees the reload alone.
  log_.Take();
  clock_.Advance(std::chrono::minutes(31));
  const auto after = Scrape(*c);
  ASSERT_EQ(after.size(), before.size());
  for (std::size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i].labels, before[i].labels);
  EXPECT_THAT(log_.Take(), ElementsAre("level=INFO msg=\"Loading OS data from available files\"",
                                       "level=ERROR msg=\"Failed to refresh OS data\" "
                                       "error=\"all attempts to load OS data failed: file not found\""));
  // The failed load did not move the refresh time: the next scrape tries again.
  Scrape(*c);
  // Two lines, not three: the refresh fails again, but the kept record means that the update
  // itself succeeds.
  EXPECT_EQ(log_.Take().size(), 2u);
}

TEST_F(OSReleaseCollectorTest, BadVersionAndDateAreWarned) {
  // 400 nines pass the digit check but exceed the largest double, about 1.8e308. The date has a
  // one-digit month. Each gives a warning and leaves its value at zero, yet the load as a whole
  // succeeds and the name is kept.
  root_.WriteFile("etc/os-release", "NAME=n\nVERSION_ID=" + std::string(400, '9') + "\nSUPPORT_END=2029-5-31\n");
  auto c = Make();
  const auto lines = log_.Take();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[1], "level=WARN msg=\"Failed to parse OS version\" version_id=" + std::string(400, '9') +
                          " error=\"parsing \\\"" + std::string(400, '9') + "\\\": value out of range\"");
  EXPECT_EQ(lines[2],
            "level=WARN msg=\"Failed to parse support end date\" date=2029-5-31 "
            "error=\"parsing time \\\"2029-5-31\\\": want the form YYYY-MM-DD\"");
  EXPECT_EQ(lines[3], "level=INFO msg=\"Processed OS data\" name=n version=\"\" id=\"\"");
  // Only the info metric remains, since a zero version and a zero support end time are not
  // published.
  EXPECT_EQ(Scrape(*c).size(), 1u);
  EXPECT_EQ(c->GetOSVersionValue(), 0);
  EXPECT_EQ(c->GetSupportEndTime(), kZeroCalendarTime);
}

// A label value must be valid UTF-8: the invalid bytes are shown as U+FFFD
// and the scrape goes on.
TEST_F(OSReleaseCollectorTest, InvalidUtf8LabelIsRepaired) {
  root_.WriteFile("etc/os-release", "NAME=Caf\xE9\nID=x\xFF\nVERSION_ID=3\n");
  auto c = Make();
  const auto samples = Scrape(*c);
  ASSERT_EQ(samples.size(), 2u);
  EXPECT_EQ(samples[0].labels[8], "Caf\xEF\xBF\xBD");
  EXPECT_THAT(samples[1].labels, ElementsAre("x\xEF\xBF\xBD", "", "Caf\xEF\xBF\xBD"));
  // The repair applies to label values alone; the getter still returns the bytes as read from the
  // file.
  EXPECT_EQ(c->GetOSName(), "Caf\xE9");
  for (const auto& line : log_.Take()) EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr("ERROR")));
}

TEST(OSReleaseVersionTest, Table) {
  struct Case {
    std::string versionId;
    double want;
  };
  // The value is the leading run of digits, with one dot and further digits if present: 7.9.2009
  // gives 7.9 and 1e5 stops at 1. As this is a number, 8.10 becomes 8.1. Text that does not start
  // with a digit, blanks and signs included, gives 0 without an error.
  const std::vector<Case> cases = {
      {"22.04", 22.04}, {"7.9.2009", 7.9}, {"8.10", 8.1}, {"12", 12},     {"1.", 1}, {"rolling", 0},
      {"", 0},          {"0", 0},          {"0.0", 0},    {"0.1", 0.1},   {"v1", 0}, {" 1", 0},
      {"1e5", 1},       {"-1", 0},         {"3.x", 3},    {"007.5", 7.5}, {".5", 0}, {"1..2", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.versionId);
    auto v = extractVersionValue(c.versionId);
    ASSERT_TRUE(v.ok()) << v.error().Message();
    EXPECT_EQ(*v, c.want);
  }
  // A run of digits beyond the float range: stack-safe and an error.
  EXPECT_FALSE(extractVersionValue(std::string(400, '9')).ok());
  auto huge = extractVersionValue(std::string(65000, '1'));
  EXPECT_FALSE(huge.ok());
}

TEST(OSReleaseSupportEndTest, Table) {
  struct Case {
    std::string text;
    bool ok;
    long long seconds;
  };
  // Dates become seconds since 1970 at midnight UTC, negative before that: 1969-12-31 is one day
  // earlier, -86400. The form must match exactly, and impossible days are refused, not carried
  // into the next month. In failing rows the seconds are not compared.
  const std::vector<Case> cases = {
      {"2029-05-31", true, 1874880000},
      {"1970-01-01", true, 0},
      {"1969-12-31", true, -86400},
      {"2024-02-29", true, 1709164800},
      {"0000-01-01", true, -62167219200},
      {"9999-12-31", true, 253402214400},
      {"2023-02-29", false, 0},
      {"2029-04-31", false, 0},
      {"2029-13-01", false, 0},
      {"2029-00-10", false, 0},
      {"2029-01-00", false, 0},
      {"2029-5-31", false, 0},
      {"2029-05-31T00:00", false, 0},
      {" 2029-05-31", false, 0},
      {"2029/05/31", false, 0},
      {"+029-05-31", false, 0},
      {"20290531", false, 0},
      {"", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = parseSupportEndDate(c.text);
    ASSERT_EQ(t.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(t->time_since_epoch().count(), c.seconds);
    }
  }
  // The zero time stands for none: no metric for it.
  auto zero = parseSupportEndDate("0001-01-01");
  // Year 1 parses without error, so the caller cannot tell this date from an absent one.
  ASSERT_TRUE(zero.ok());
  EXPECT_EQ(*zero, kZeroCalendarTime);
}

TEST_F(OSReleaseCollectorTest, SupportEndMetricFollowsTheDate) {
  struct Case {
    std::string line;
    std::size_t metrics;
    double value;
  };
  // Without a VERSION_ID the count is 1 for info alone and 2 when the support end is published
  // too. The 1969 row shows that a negative time is still published, so the test for "none" must
  // compare with the zero time and not with 0 seconds.
  const std::vector<Case> cases = {
      {"SUPPORT_END=2029-05-31", 2, 1874880000},
      {"SUPPORT_END=1969-12-31", 2, -86400},
      {"SUPPORT_END=0001-01-01", 1, 0},
      {"SUPPORT_END=2029-05-31T00:00", 1, 0},
      {"SUPPORT_END=", 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    root_.WriteFile("etc/os-release", "NAME=n\n" + c.line + "\n");
    // A new collector for each row loads at once; an existing one would hold its record until the
    // refresh interval had passed.
    auto col = Make();
    const auto samples = Scrape(*col);
    ASSERT_EQ(samples.size(), c.metrics);
    if (c.metrics == 2) {
      EXPECT_EQ(samples[1].value, c.value);
    }
  }
}

TEST_F(OSReleaseCollectorTest, ConcurrentCollectWhileTheFileChanges) {
  // ID and VERSION_ID carry the same number in every version of the file, so a scrape that mixed
  // two records would show different numbers.
  root_.WriteFile("etc/os-release", "NAME=n\nID=1\nVERSION_ID=1\n");
  auto c = Make();
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> scrapers;
  for (int t = 0; t < 4; ++t) {
    scrapers.emplace_back([&] {
      while (!stop) {
        prom::VectorMetricSink sink;
        c->Collect(sink);
        // Info and version always come from one record.
        if (sink.metrics.size() != 2 || sink.metrics[0]->LabelValues()[4] != sink.metrics[1]->LabelValues()[0] ||
            std::to_string(static_cast<int>(sink.metrics[1]->Value())) != sink.metrics[1]->LabelValues()[0]) {
          // Counted here and checked once after the join, so the threads themselves make no test
          // assertions.
          ++bad;
        }
        (void)c->GetOSName();
        (void)c->GetSupportEndTime();
      }
    });
  }
  for (int i = 2; i < 60; ++i) {
    const std::string tmp =
        root_.WriteFile("etc/next", "NAME=n\nID=" + std::to_string(i) + "\nVERSION_ID=" + std::to_string(i) + "\n");
    // Writing beside the file and renaming over it replaces it in one step, so a reload sees
    // either the old content or the new, never a half-written file.
    ASSERT_EQ(std::rename(tmp.c_str(), Etc().c_str()), 0);
    // Moves past the refresh interval, so that a following scrape has to reload while other
    // threads are collecting.
    clock_.Advance(std::chrono::minutes(31));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  stop = true;
  for (auto& t : scrapers) t.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace mirebeck::metrics
