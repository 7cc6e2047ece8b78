/*
 * Tests how the sysctl collector turns configured entries into metrics, from the parsing of an
 * entry through reading its file to the published series. Entries come from process-wide flags,
 * which a test normally publishes before it builds the collector; two tests publish them late on
 * purpose. A scrape first refreshes the stored values if they are older than five minutes, then
 * builds or reuses the metrics, and closes with an update status. Most tests compare the rendered
 * metrics in the order sent, together with the captured log. Temporary trees stand in for
 * /proc/sys where files must change or be unusual.
 */
#include "metrics/sysctl.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "flags/values.h"
#include "metric_render.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "utils/space.h"

namespace mirebeck::metrics {
namespace {

using logger::CollectorLog;
using testing::FakeClock;
using testing::LogCapture;
using testing::LogRecord;
using testing::Render;
using testing::TempDir;

const std::string kProcSys = std::string(MIREBECK_FIXTURES) + "/sysctl/proc/sys";

// The published flags outlive a single test, so they are reset on both sides. A test that has not
// called Configure therefore sees flags that are not parsed yet.
class SysctlTest : public ::testing::Test {
 protected:
  void SetUp() override { flags::ResetForTesting(); }
  void TearDown() override { flags::ResetForTesting(); }

  // Publishes both lists as one set that replaces the earlier one. An entry is a name, optionally
  // followed by a colon and comma-separated keys.
  static void Configure(std::vector<std::string> include, std::vector<std::string> info = {}) {
    flags::Values v;
    v.sysctlInclude = std::move(include);
    v.sysctlIncludeInfo = std::move(info);
    flags::Publish(std::move(v));
  }
  // With flags already published, the collector takes its entries during construction, so
  // Configure normally comes first.
  std::unique_ptr<SysctlCollector> Make(const std::string& procSys = kProcSys) {
    return std::make_unique<SysctlCollector>(SysctlPaths{procSys}, clock, log.Writer());
  }
  // Gives one line per metric in the order sent, status metrics included, so a comparison also
  // checks the order.
  std::vector<std::string> Scrape(SysctlCollector& c) {
    prom::VectorMetricSink sink;
    c.Collect(sink);
    return Render(sink);
  }

  FakeClock clock;
  LogCapture log;
};

// Appears just in scrapes that refreshed the values, and comes first. It stays 1 even when single
// entries could not be read; those show in the update status, which comes last.
const std::string kRefreshOk = "node_sysctl_collector_status{subsystem=\"refresh\"} 1";
const std::string kUpdateOk = "node_sysctl_collector_status{subsystem=\"update\"} 1";
const std::string kUpdateFailed = "node_sysctl_collector_status{subsystem=\"update\"} 0";

TEST_F(SysctlTest, ShapesEachKindOfValue) {
  struct Case {
    // Written as on the command line, with any keys after the colon.
    std::string entry;
    bool info;
    std::vector<std::string> metrics;
    std::string error;  // "" for success, "*" for any error
  };
  // The value decides the shape, not the list it came from: kernel.pid_max from the info list is
  // still a numeric series. Without keys, numbers get an index label; with keys, each gets its own
  // name. Keys keep their blanks, which become underscores, so " B " ends up as "__b_". The number
  // of keys must match the number of values, and this is checked before the kind: three words with
  // two keys report the count, with three keys the unsupported mapping. 18446744073709551615 does
  // not fit a signed 64-bit integer and is published as text.
  const std::vector<Case> cases = {
      {"vm.swappiness", false, {"node_sysctl_vm_swappiness{index=\"0\"} 60"}, ""},
      {"net.ipv4.tcp_rmem",
       false,
       {"node_sysctl_net_ipv4_tcp_rmem{index=\"0\"} 4096", "node_sysctl_net_ipv4_tcp_rmem{index=\"1\"} 131072",
        "node_sysctl_net_ipv4_tcp_rmem{index=\"2\"} 6291456"},
       ""},
      {"net.ipv4.tcp_rmem:min,default,max",
       false,
       {"node_sysctl_net_ipv4_tcp_rmem_min{} 4096", "node_sysctl_net_ipv4_tcp_rmem_default{} 131072",
        "node_sysctl_net_ipv4_tcp_rmem_max{} 6291456"},
       ""},
      {"net.ipv4.tcp_rmem: a, B ,c",
       false,
       {"node_sysctl_net_ipv4_tcp_rmem__a{} 4096", "node_sysctl_net_ipv4_tcp_rmem__b_{} 131072",
        "node_sysctl_net_ipv4_tcp_rmem_c{} 6291456"},
       ""},
      {"net.ipv4.tcp_rmem:min,default", false, {}, "sysctl net.ipv4.tcp_rmem has 3 values but only 2 keys defined"},
      {"net.ipv4.tcp_rmem:a,b,c,d", false, {}, "sysctl net.ipv4.tcp_rmem has 3 values but only 4 keys defined"},
      {"net.ipv4.tcp_rmem:,b,c", false, {}, "*"},
      {"vm.swappiness:a", false, {}, "sysctl vm.swappiness has only one value, but expected [a]"},
      {"kernel.hostname", false, {"node_sysctl_info{name=\"kernel.hostname\",value=\"MyHost\",index=\"0\"} 1"}, ""},
      {"kernel/hostname", true, {"node_sysctl_info{name=\"kernel/hostname\",value=\"MyHost\",index=\"0\"} 1"}, ""},
      {"kernel.hostname:a,b", false, {}, "sysctl kernel.hostname has only one value, but expected [a b]"},
      {"kernel.pid_max", true, {"node_sysctl_kernel_pid_max{index=\"0\"} 4194304"}, ""},
      {"fs.words",
       true,
       {"node_sysctl_info{name=\"fs.words\",value=\"one\",index=\"0\"} 1",
        "node_sysctl_info{name=\"fs.words\",value=\"two\",index=\"1\"} 1",
        "node_sysctl_info{name=\"fs.words\",value=\"three\",index=\"2\"} 1"},
       ""},
      {"fs.words:a,b,c", false, {}, "mapped sysctl string values not supported"},
      {"fs.words:a,b", false, {}, "sysctl fs.words has 3 values but only 2 keys defined"},
      {"fs.huge", false, {"node_sysctl_info{name=\"fs.huge\",value=\"18446744073709551615\",index=\"0\"} 1"}, ""},
      {"kernel.empty", false, {"node_sysctl_info{name=\"kernel.empty\",value=\"\",index=\"0\"} 1"}, ""},
      {"kernel.empty:a", false, {}, "sysctl kernel.empty is single value, but keys were specified"},
      {"net/ipv4/conf/ETH0/forwarding", false, {"node_sysctl_net_ipv4_conf_eth0_forwarding{index=\"0\"} 1"}, ""},
      {"net/ipv4/conf/eth0.100/rp_filter", false, {"node_sysctl_net_ipv4_conf_eth0_100_rp_filter{index=\"0\"} 1"}, ""},
      {"kernel.nonexistent", false, {}, "sysctl not found: " + kProcSys + "/kernel/nonexistent"},
      {"kernel..x", false, {}, "path traversal attempt detected"},
      {"../secret", false, {}, "path traversal attempt detected"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.entry);
    // Clears the previous row's entry, so that each collector has a single one.
    flags::ResetForTesting();
    tc.info ? Configure({}, {tc.entry}) : Configure({tc.entry});
    log.Clear();
    auto c = Make();
    // Each row has a new collector, whose first scrape refreshes. The status is 1 even for rows
    // whose file cannot be read.
    std::vector<std::string> want = {kRefreshOk};
    want.insert(want.end(), tc.metrics.begin(), tc.metrics.end());
    // A failing row lists no metrics: an entry that cannot be shaped publishes nothing, not a part
    // of its values.
    want.push_back(tc.error.empty() ? kUpdateOk : kUpdateFailed);
    EXPECT_EQ(Scrape(*c), want);
    // The log names the entry without its keys and trimmed: "net.ipv4.tcp_rmem: a, B ,c" is logged
    // as net.ipv4.tcp_rmem. Without a colon, find gives npos and the whole entry is kept.
    const std::string name(utils::TrimSpace(std::string_view(tc.entry).substr(0, tc.entry.find(':'))));
    // Here the text of the error is left open, and just the start of the log line is compared.
    if (tc.error == "*") {
      EXPECT_TRUE(log.Has("level=WARN msg=\"Failed to create metrics for sysctl\" sysctl=" + name)) << log.Dump();
    } else if (!tc.error.empty()) {
      // An error is logged twice: as a warning with the entry's name, and as an error for the
      // whole update. With one entry, both carry the same text.
      EXPECT_TRUE(log.Has(LogRecord(CollectorLog::Level::Warn, "Failed to create metrics for sysctl",
                                    {{"sysctl", name}, {"error", tc.error}})))
          << log.Dump();
      EXPECT_TRUE(
          log.Has(LogRecord(CollectorLog::Level::Error, "Failed to update sysctl metrics", {{"error", tc.error}})))
          << log.Dump();
    }
  }
}

TEST_F(SysctlTest, HelpTextsAndTypes) {
  Configure({"vm.swappiness", "net.ipv4.tcp_rmem:min,default,max"}, {"kernel.hostname"});
  auto c = Make();
  prom::VectorMetricSink sink;
  c->Collect(sink);
  // Refresh status, swappiness, three tcp_rmem fields, the hostname and the update status make 7.
  // The assertion must hold before the fixed indexes below are used.
  ASSERT_EQ(sink.metrics.size(), 7u) << ::testing::PrintToString(Render(sink));
  EXPECT_EQ(sink.metrics[0]->GetDesc()->Help(), "Sysctl collector status (1 = success, 0 = failure)");
  EXPECT_EQ(sink.metrics[1]->GetDesc()->Help(), "sysctl vm.swappiness");
  EXPECT_EQ(sink.metrics[2]->GetDesc()->Help(), "sysctl net.ipv4.tcp_rmem, field min");
  EXPECT_EQ(sink.metrics[5]->GetDesc()->Help(), "Sysctl configuration information");
  for (const auto& m : sink.metrics) EXPECT_EQ(m->Type(), prom::ValueType::Gauge);
}

TEST_F(SysctlTest, ParsesEntriesAndSkipsEmptyNames) {
  // Names are trimmed, and an entry whose name is then empty is dropped. "y:" counts as having no
  // keys. An entry is split at its first colon, so "a:b:c" is the name a with the single key
  // "b:c".
  Configure({" vm.swappiness ", "", "  ", ":x", "x: a, b", "y:", "a:b:c"}, {"vm.swappiness", ":"});
  auto c = Make();
  // The include list comes before the info list, and a name found in both is kept twice.
  EXPECT_EQ(c->GetSysctlNames(), (std::vector<std::string>{"vm.swappiness", "x", "y", "a", "vm.swappiness"}));
  // The warning quotes the entry as it was given, blanks and colon included.
  for (const char* bad : {"", "  ", ":x"}) {
    EXPECT_TRUE(log.Has(LogRecord(CollectorLog::Level::Warn, "Failed to parse sysctl include",
                                  {{"include", bad}, {"error", "empty sysctl name"}})))
        << bad << "\n"
        << log.Dump();
  }
  EXPECT_TRUE(log.Has(LogRecord(CollectorLog::Level::Warn, "Failed to parse sysctl include info",
                                {{"include", ":"}, {"error", "empty sysctl name"}})));
  // Four of the seven include entries and one of the two info entries remain.
  EXPECT_TRUE(log.Has(LogRecord(CollectorLog::Level::Info, "Sysctl collector initialized", {{"count", 5}})));

  // The keys show in what Describe announces.
  prom::VectorDescSink descs;
  c->Describe(descs);
  std::vector<std::string> names;
  for (const auto& d : descs.descs) names.push_back(d->FqName());
  // The status and info descriptors come first, then those of the entries in list order. The blank
  // in the key " a" turns into a second underscore, and the colon in "b:c" into one as well.
  EXPECT_EQ(names, (std::vector<std::string>{"node_sysctl_collector_status", "node_sysctl_info",
                                             "node_sysctl_vm_swappiness", "node_sysctl_x__a", "node_sysctl_x__b",
                                             "node_sysctl_y", "node_sysctl_a_b_c", "node_sysctl_info"}));
  // The help text keeps the key's leading blank, hence the two spaces.
  EXPECT_EQ(descs.descs[3]->Help(), "sysctl x, field  a");
  // A key takes the place of the index label: keyed series have no variable labels, those without
  // keys have index.
  EXPECT_TRUE(descs.descs[3]->VariableLabels().empty());
  EXPECT_EQ(descs.descs[2]->VariableLabels(), std::vector<std::string>{"index"});
  EXPECT_EQ(descs.descs[5]->VariableLabels(), std::vector<std::string>{"index"});
}

TEST_F(SysctlTest, DescribeFollowsTheListNotTheValue) {
  Configure({"kernel.hostname"}, {"kernel.pid_max"});
  auto c = Make();
  prom::VectorDescSink descs;
  c->Describe(descs);
  ASSERT_EQ(descs.descs.size(), 4u);
  // Nothing has been read yet, so Describe goes by the list. When scraped, both come out the other
  // way round: the hostname is text and becomes an info metric, while pid_max is a number and gets
  // its own name.
  EXPECT_EQ(descs.descs[2]->FqName(), "node_sysctl_kernel_hostname");
  EXPECT_EQ(descs.descs[3]->FqName(), "node_sysctl_info");
}

TEST_F(SysctlTest, TakesItsEntriesOnceTheCommandLineIsParsed) {
  // Built before the flags are published. The failure is a logged warning, and the collector stays
  // usable.
  auto c = Make();
  EXPECT_TRUE(log.Has(LogRecord(CollectorLog::Level::Info, "Initializing sysctl collector configuration", {})));
  EXPECT_TRUE(log.Has(LogRecord(CollectorLog::Level::Warn, "Initial sysctl configuration failed",
                                {{"error", "command-line flags not parsed yet"}})));

  // The refresh succeeds over an empty list, with count 0. The update then tries to take the
  // entries, fails and reports 0.
  EXPECT_EQ(Scrape(*c), (std::vector<std::string>{kRefreshOk, kUpdateFailed}));
  EXPECT_TRUE(log.Has(LogRecord(CollectorLog::Level::Info, "Sysctl values refreshed", {{"count", 0}})));
  EXPECT_TRUE(log.Has(LogRecord(CollectorLog::Level::Error, "Failed to update sysctl metrics",
                                {{"error", "command-line flags not parsed yet"}})));
  prom::VectorDescSink descs;
  c->Describe(descs);
  // Just the status and info descriptors can be announced without entries.
  EXPECT_EQ(descs.descs.size(), 2u);
  EXPECT_TRUE(log.Has(LogRecord(CollectorLog::Level::Error, "Failed to initialize sysctl collector for Describe",
                                {{"error", "command-line flags not parsed yet"}})));

  Configure({"vm.swappiness"});
  // The entries are taken and read during this update. No refresh status appears, because the
  // earlier refresh of the empty list already started the interval and the clock has not moved.
  EXPECT_EQ(Scrape(*c), (std::vector<std::string>{"node_sysctl_vm_swappiness{index=\"0\"} 60", kUpdateOk}));
  EXPECT_EQ(Scrape(*c), (std::vector<std::string>{"node_sysctl_vm_swappiness{index=\"0\"} 60", kUpdateOk}));
  // The constructor, the first scrape, Describe and the scrape after Configure each tried once.
  // The last scrape found the entries in place and did not try again.
  EXPECT_EQ(log.Count("msg=\"Initializing sysctl collector configuration\""), 4u);
  EXPECT_EQ(log.Count("msg=\"Sysctl collector initialized\" count=1"), 1u);
}

TEST_F(SysctlTest, AnEntryNeverReadBeforeAnyRefreshHasNoValue) {
  // The order matters here: the collector is built first, so the refresh in the scrape still runs
  // over an empty list and the entries are taken after it.
  auto c = Make();
  Configure({"kernel.nonexistent", "vm.swappiness"});
  EXPECT_EQ(Scrape(*c),
            (std::vector<std::string>{kRefreshOk, "node_sysctl_vm_swappiness{index=\"0\"} 60", kUpdateFailed}));
  // The entry has neither a value nor a recorded read error, so the message is about the absent
  // value. After a refresh it would be the "sysctl not found" text with the path.
  EXPECT_TRUE(log.Has(LogRecord(CollectorLog::Level::Warn, "Failed to create metrics for sysctl",
                                {{"sysctl", "kernel.nonexistent"}, {"error", "unsupported value type: <nil>"}})))
      << log.Dump();
}

TEST_F(SysctlTest, AFailedEntryLeavesTheOthersPublished) {
  Configure({"vm.swappiness", "kernel.nonexistent", "net.ipv4.tcp_rmem"});
  auto c = Make();
  const auto got = Scrape(*c);
  // Refresh status, one swappiness value, three tcp_rmem values and the update status. The failing
  // entry stands in the middle, so the tcp_rmem values show that the update went on after it.
  EXPECT_EQ(got.size(), 6u);
  EXPECT_EQ(got.front(), kRefreshOk);
  EXPECT_EQ(got[1], "node_sysctl_vm_swappiness{index=\"0\"} 60");
  EXPECT_EQ(got[2], "node_sysctl_net_ipv4_tcp_rmem{index=\"0\"} 4096");
  EXPECT_EQ(got.back(), kUpdateFailed);
  EXPECT_TRUE(log.Has(LogRecord(
      CollectorLog::Level::Warn, "Failed to read sysctl value",
      {{"sysctl", "kernel.nonexistent"}, {"error", "sysctl not found: " + kProcSys + "/kernel/nonexistent"}})));
  // Counts the entries gone through, including the one that failed.
  EXPECT_TRUE(log.Has(LogRecord(CollectorLog::Level::Info, "Sysctl values refreshed", {{"count", 3}})));
}

TEST_F(SysctlTest, ReadErrorsAndPathSafety) {
  TempDir dir;
  dir.WriteFile("sys/kernel/x", "5\n");
  // Lies next to sys, outside the tree, so a name that climbs out of it would find a real file.
  dir.WriteFile("secret", "42\n");
  // Opening a FIFO for reading normally blocks until a writer comes, and there is none here. The
  // entry must be refused without hanging the test.
  ASSERT_EQ(::mkfifo((dir.Path() + "/sys/kernel/fifo").c_str(), 0600), 0);
  const std::string sys = dir.Path() + "/sys";
  struct Case {
    std::string name;
    std::string error;
    const Sentinel* sentinel;
  };
  // With dots mapped to slashes, "kernel..x" would become kernel//x, which is the same file as
  // kernel/x. "kernel.x.y" goes through x, a regular file, and so gives "not a directory".
  // Messages carry the mapped path, except for traversal, which names none.
  const std::vector<Case> cases = {
      // Each of these would reach an existing file if it were mapped.
      {"kernel..x", "path traversal attempt detected", &kSysctlPathTraversal},
      {"kernel/../kernel/x", "path traversal attempt detected", &kSysctlPathTraversal},
      {"../secret", "path traversal attempt detected", &kSysctlPathTraversal},
      {"kernel/../../secret", "path traversal attempt detected", &kSysctlPathTraversal},
      {"/kernel/x", "path traversal attempt detected", &kSysctlPathTraversal},
      {"kernel.nonexistent", "sysctl not found: " + sys + "/kernel/nonexistent", &kSysctlNotFound},
      {"kernel", "failed to read sysctl file: open " + sys + "/kernel: is a directory", &kFailedToReadSysctlFile},
      {"kernel.fifo", "failed to read sysctl file: open " + sys + "/kernel/fifo: not a regular file",
       &kFailedToReadSysctlFile},
      {"kernel.x.y", "failed to read sysctl file: open " + sys + "/kernel/x/y: not a directory",
       &kFailedToReadSysctlFile},
  };
  std::vector<std::string> names;
  for (const auto& tc : cases) names.push_back(tc.name);
  Configure(names);
  auto c = Make(sys);
  // The refresh as a whole reports success although not one of these entries can be read; the
  // errors are kept per entry.
  ASSERT_TRUE(c->RefreshNow().ok());
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const SysctlLookup got = c->GetSysctlValue(tc.name);
    ASSERT_TRUE(got.error.has_value());
    EXPECT_EQ(got.error->Message(), tc.error);
    // The sentinel has to match besides the text, so callers can tell the kinds of failure apart
    // without comparing messages.
    EXPECT_TRUE(got.error->Is(*tc.sentinel));
    EXPECT_TRUE(std::holds_alternative<std::monostate>(got.value));
  }
  // Dots and slashes address the same file.
  Configure({"kernel.x", "kernel/x"});
  auto both = Make(sys);
  ASSERT_TRUE(both->RefreshNow().ok());
  // The lookup uses the name as configured, so the two spellings are separate entries with the
  // same value.
  EXPECT_EQ(std::get<SysctlIntArray>(both->GetSysctlValue("kernel.x").value), SysctlIntArray{5});
  EXPECT_EQ(std::get<SysctlIntArray>(both->GetSysctlValue("kernel/x").value), SysctlIntArray{5});
}

TEST_F(SysctlTest, ClassifiesContent) {
  // 65536 letters, the shortest word that is too long to be split off; one letter less still fits.
  const std::string longWord(64 * 1024, 'a');
  struct Case {
    std::string content;
    SysctlValue want;
  };
  // The content is split at white space, Unicode blanks included. It is a list of integers if all
  // words fit a signed 64-bit integer, otherwise all words stay text, so "1 two 3" keeps "1" as a
  // string. A word of 64 KiB ends the splitting: "1", the long word and "2" give just {1}. If it
  // comes first there are no words at all, and the whole trimmed content becomes one string, as
  // blank content becomes an empty one.
  const std::vector<Case> cases = {
      {"60\n", SysctlIntArray{60}},
      {"4096\t131072\t6291456\n", SysctlIntArray{4096, 131072, 6291456}},
      {"+5 -3 0 -0\n", SysctlIntArray{5, -3, 0, 0}},
      {"9223372036854775807 -9223372036854775808", SysctlIntArray{INT64_MAX, INT64_MIN}},
      {"18446744073709551615\n", SysctlStringArray{"18446744073709551615"}},
      {"1 two 3", SysctlStringArray{"1", "two", "3"}},
      {"--5 +-5 0x10 1_000", SysctlStringArray{"--5", "+-5", "0x10", "1_000"}},
      {"a\u00a0b\u2003c", SysctlStringArray{"a", "b", "c"}},
      {"", std::string()},
      {" \t\n\u00a0", std::string()},
      {"1 " + longWord + " 2", SysctlIntArray{1}},
      {longWord.substr(1) + "\n", SysctlStringArray{longWord.substr(1)}},
      {" " + longWord + " 2\n", longWord + " 2"},
  };
  for (const auto& tc : cases) {
    // Cut to 40 bytes so that a failure does not print the 64 KiB words.
    SCOPED_TRACE(tc.content.substr(0, 40));
    EXPECT_EQ(classifySysctlContent(tc.content), tc.want);
  }
}

TEST_F(SysctlTest, ReadsAtMostOneMebibyte) {
  TempDir dir;
  std::string content;
  // 524288 times two bytes fills the limit of 1048576 bytes exactly.
  for (int i = 0; i < 512 * 1024; ++i) content += "1 ";
  ASSERT_EQ(content.size(), 1024u * 1024u);
  // The x is the first byte past the limit. If it were read, the whole value would turn into a
  // list of strings.
  dir.WriteFile("sys/big", content + "x\n");
  Configure({"big"});
  auto c = Make(dir.Path() + "/sys");
  ASSERT_TRUE(c->RefreshNow().ok());
  const auto value = c->GetSysctlValue("big").value;
  ASSERT_TRUE(std::holds_alternative<SysctlIntArray>(value));
  EXPECT_EQ(std::get<SysctlIntArray>(value).size(), 512u * 1024u);
}

TEST_F(SysctlTest, RefreshesAfterFiveMinutesOnly) {
  TempDir dir;
  dir.WriteFile("sys/vm/swappiness", "60\n");
  Configure({"vm.swappiness"});
  auto c = Make(dir.Path() + "/sys");
  EXPECT_EQ(Scrape(*c), (std::vector<std::string>{kRefreshOk, "node_sysctl_vm_swappiness{index=\"0\"} 60", kUpdateOk}));

  // The file changes at once, but scrapes keep showing 60 until the interval is over.
  dir.WriteFile("sys/vm/swappiness", "70\n");
  clock.Advance(std::chrono::minutes(4));
  EXPECT_EQ(Scrape(*c), (std::vector<std::string>{"node_sysctl_vm_swappiness{index=\"0\"} 60", kUpdateOk}));
  clock.Advance(std::chrono::minutes(1));  // exactly the interval: still fresh
  EXPECT_EQ(Scrape(*c), (std::vector<std::string>{"node_sysctl_vm_swappiness{index=\"0\"} 60", kUpdateOk}));
  clock.Advance(std::chrono::nanoseconds(1));
  EXPECT_EQ(Scrape(*c), (std::vector<std::string>{kRefreshOk, "node_sysctl_vm_swappiness{index=\"0\"} 70", kUpdateOk}));
  // One for the first scrape and one after the interval; the two scrapes in between read nothing.
  EXPECT_EQ(log.Count("msg=\"Refreshing sysctl values\""), 2u);

  // Between reads the very same metrics are sent again, so the gathering
  // can keep their family as it is.
  prom::VectorMetricSink first, second;
  c->Collect(first);
  c->Collect(second);
  ASSERT_EQ(first.metrics.size(), second.metrics.size());
  // The elements are pointers, so this asks for the same objects, the update status included.
  // Metrics rebuilt with equal values would fail.
  for (std::size_t i = 0; i < first.metrics.size(); ++i) EXPECT_EQ(first.metrics[i], second.metrics[i]) << i;

  // RefreshNow reads at once, whatever the time, and the next scrape shows it.
  dir.WriteFile("sys/vm/swappiness", "80\n");
  ASSERT_TRUE(c->RefreshNow().ok());
  EXPECT_EQ(std::get<SysctlIntArray>(c->GetSysctlValue("vm.swappiness").value), SysctlIntArray{80});
  // The scrape itself did not refresh, so it has no refresh status. The 80 shows that the metrics
  // kept from earlier scrapes were replaced after RefreshNow.
  EXPECT_EQ(Scrape(*c), (std::vector<std::string>{"node_sysctl_vm_swappiness{index=\"0\"} 80", kUpdateOk}));
}

TEST_F(SysctlTest, KeepsTheLastValueAndRecordsTheRefreshError) {
  TempDir dir;
  const std::string path = dir.WriteFile("sys/vm/swappiness", "60\n");
  Configure({"vm.swappiness"});
  auto c = Make(dir.Path() + "/sys");
  Scrape(*c);

  ASSERT_EQ(::unlink(path.c_str()), 0);
  clock.Advance(std::chrono::minutes(5) + std::chrono::seconds(1));
  const std::string notFound = "sysctl not found: " + path;
  // The old value is kept but not published: an entry whose last read failed is left out and fails
  // the update.
  EXPECT_EQ(Scrape(*c), (std::vector<std::string>{kRefreshOk, kUpdateFailed}));
  SysctlLookup got = c->GetSysctlValue("vm.swappiness");
  // A lookup gives both the last good value and the error of the latest read, so a caller has to
  // check the error to know whether the value is current.
  EXPECT_EQ(std::get<SysctlIntArray>(got.value), SysctlIntArray{60});
  ASSERT_TRUE(got.error.has_value());
  EXPECT_EQ(got.error->Message(), notFound);
  EXPECT_TRUE(log.Has(LogRecord(CollectorLog::Level::Warn, "Failed to create metrics for sysctl",
                                {{"sysctl", "vm.swappiness"}, {"error", notFound}})));

  dir.WriteFile("sys/vm/swappiness", "61\n");
  clock.Advance(std::chrono::minutes(5) + std::chrono::seconds(1));
  EXPECT_EQ(Scrape(*c), (std::vector<std::string>{kRefreshOk, "node_sysctl_vm_swappiness{index=\"0\"} 61", kUpdateOk}));
  // A successful read clears the recorded error.
  EXPECT_FALSE(c->GetSysctlValue("vm.swappiness").error.has_value());
}

TEST_F(SysctlTest, LookupsAndDuplicates) {
  Configure({"vm.swappiness"}, {"vm.swappiness"});
  auto c = Make();
  // The same name in both lists is not merged.
  EXPECT_EQ(c->GetSysctlNames(), (std::vector<std::string>{"vm.swappiness", "vm.swappiness"}));
  const SysctlLookup missing = c->GetSysctlValue("vm.other");
  ASSERT_TRUE(missing.error.has_value());
  // A name that is not configured gives the bare text without a path, unlike a configured entry
  // whose file is missing. The sentinel is the same for both.
  EXPECT_EQ(missing.error->Message(), "sysctl not found");
  EXPECT_TRUE(missing.error->Is(kSysctlNotFound));
  // Before any read the entry holds no value and no error.
  const SysctlLookup unread = c->GetSysctlValue("vm.swappiness");
  // Construction takes the entries but does not read their files.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(unread.value));
  EXPECT_FALSE(unread.error.has_value());
  // One tunable named in both lists publishes its series twice.
  EXPECT_EQ(Scrape(*c), (std::vector<std::string>{kRefreshOk, "node_sysctl_vm_swappiness{index=\"0\"} 60",
                                                  "node_sysctl_vm_swappiness{index=\"0\"} 60", kUpdateOk}));
}

TEST_F(SysctlTest, CoincidingCacheKeysShareTheFirstDescriptor) {
  TempDir dir;
  dir.WriteFile("sys/a/b", "1 2\n");
  dir.WriteFile("sys/a/b_c", "7\n");
  // The key c of a.b and the plain name a.b_c both lead to node_sysctl_a_b_c. The first has no
  // labels and the second would need index, so they cannot share one descriptor.
  Configure({"a.b:c,d", "a.b_c"});
  auto c = Make(dir.Path() + "/sys");
  // The entry listed first wins and publishes 1 and 2. The 7 of a.b_c is left out and the update
  // reports 0.
  EXPECT_EQ(Scrape(*c),
            (std::vector<std::string>{kRefreshOk, "node_sysctl_a_b_c{} 1", "node_sysctl_a_b_d{} 2", kUpdateFailed}));
  EXPECT_TRUE(log.Has("level=WARN msg=\"Failed to create metrics for sysctl\" sysctl=a.b_c")) << log.Dump();
}

TEST_F(SysctlTest, ConcurrentScrapesDescribesAndRefreshes) {
  Configure({"vm.swappiness", "net.ipv4.tcp_rmem:min,default,max", "kernel.nonexistent"},
            {"kernel.hostname", "fs.words"});
  auto c = Make();
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        prom::VectorMetricSink sink;
        c->Collect(sink);
        // One swappiness value, three tcp_rmem fields, the hostname, three words and the update
        // status make 9. A scrape that refreshes adds one more, and the nonexistent entry adds
        // none.
        ASSERT_GE(sink.metrics.size(), 9u);
      }
    });
  }
  threads.emplace_back([&] {
    while (!stop) {
      prom::VectorDescSink descs;
      c->Describe(descs);
      (void)c->RefreshNow();
      (void)c->GetSysctlValue("vm.swappiness");
      (void)c->GetSysctlNames();
      // Moving the clock by three minutes at a time lets some scrapes find the interval over and
      // refresh by themselves, alongside the direct RefreshNow calls.
      clock.Advance(std::chrono::minutes(3));
    }
  });
  // The three scrapers end after their 100 rounds. The fourth thread runs until stop is set, so it
  // must be joined after that.
  for (int t = 0; t < 3; ++t) threads[static_cast<std::size_t>(t)].join();
  stop = true;
  threads.back().join();
  // The value must come through the mixed reads and refreshes unchanged, as the fixture file stays
  // the same.
  EXPECT_EQ(std::get<SysctlIntArray>(c->GetSysctlValue("vm.swappiness").value), SysctlIntArray{60});
}

}  // namespace
}  // namespace mirebeck::metrics
