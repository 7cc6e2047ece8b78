// The six collectors together behind the collector registry and the metrics
// library, as the program runs them, scraped from several threads while
// their refreshes run and their host files change or vanish underneath.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "exporter/registry.h"
#include "flags/values.h"
#include "metrics/filefd.h"
#include "metrics/lnstat.h"
#include "metrics/os_release.h"
#include "metrics/selinux.h"
#include "metrics/sysctl.h"
#include "metrics/textfile.h"
#include "prom/exposition.h"
#include "prom/registry.h"
#include "selinux_host.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace mirebeck::metrics {
namespace {

using ::testing::HasSubstr;
using testing::ReadWholeFile;

// The macro has to be supplied by the build as a string naming the fixture folder.
const std::string kFixtures = MIREBECK_FIXTURES;

// Lays out a small host tree in a temporary folder and publishes flags that point into it;
// Collectors then builds the six collectors over that tree. SetUp must have run first, because the
// file descriptor and text-file collectors are created without a path and depend on the published
// flags. The fake clock is shared, so moving it ages the cached data of the collectors that use
// it.
class AllCollectorsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Flags are process-wide, so values left by another test are cleared before new ones are
    // published, and TearDown clears these in turn.
    flags::ResetForTesting();
    root_.WriteFile("proc/sys/fs/file-nr", "1024\t0\t9223372036854775807\n");
    root_.WriteFile("proc/net/stat/arp_cache", ReadWholeFile(kFixtures + "/lnstat/kernel/net/stat/arp_cache"));
    root_.WriteFile("proc/sys/kernel/pid_max", "4194304\n");
    root_.WriteFile("etc/os-release", ReadWholeFile(kFixtures + "/os_release/ubuntu-os-release"));
    root_.WriteFile("textfile/a.prom", "files_a{x=\"1\"} 1\n");
    selinux_.MountSelinuxFs();
    // Stands in for the real selinuxenabled command, whose exit status 0 means that SELinux is
    // enabled.
    selinux_.commands.Add("selinuxenabled", "exit 0");
    selinux_.Config("SELINUX=enforcing\n");
    selinux_.Enforce("1\n");

    flags::Values v;
    v.procfs = root_.Join("proc");
    v.sysctlInclude = {"kernel.pid_max"};
    v.textfileDirectories = {root_.Join("textfile")};
    flags::Publish(std::move(v));
  }
  void TearDown() override { flags::ResetForTesting(); }

  // The six, registered in the program's order.
  std::shared_ptr<exporter::Registry> Collectors() {
    // Captures nothing and touches no shared state, so all collectors can use it from several
    // threads at once.
    const auto discard = [](std::string_view) {};
    auto reg = std::make_shared<exporter::Registry>();
    reg->Register(NewFileFDStatCollector(
        std::make_shared<const logger::CollectorLog>(logger::CollectorLog::Level::Info, discard)));
    reg->Register(std::make_shared<LnstatCollector>(LnstatPaths{root_.Join("proc")}, clock_, discard));
    OSReleaseOptions os;
    os.paths.osReleaseFiles = {root_.Join("etc/os-release")};
    // The collector gets a pointer to the fixture's clock, so the registry must not outlive the
    // fixture. The tests keep it in a local variable.
    os.clock = &clock_;
    os.logWriter = discard;
    auto osCollector = OSReleaseCollector::New(std::move(os));
    // ASSERT cannot be used in a function that returns a value. The check is therefore an EXPECT,
    // and the if below keeps a failed result from being dereferenced.
    EXPECT_TRUE(osCollector.ok());
    if (osCollector.ok()) reg->Register(*osCollector);
    SelinuxOptions se;
    se.paths = selinux_.paths;
    se.clock = &clock_;
    se.logWriter = discard;
    auto seCollector = SelinuxCollector::New(std::move(se));
    EXPECT_TRUE(seCollector.ok());
    if (seCollector.ok()) reg->Register(*seCollector);
    reg->Register(std::make_shared<SysctlCollector>(SysctlPaths{root_.Join("proc/sys")}, clock_, discard));
    auto text = NewTextFileCollector({.clock = &clock_, .logWriter = discard});
    EXPECT_TRUE(text.ok());
    if (text.ok()) reg->Register(*text);
    return reg;
  }

  testing::TempDir root_;
  SELinuxHost selinux_;
  testing::FakeClock clock_;
};

// Every answer is a whole exposition with each collector's metrics, while
// files are rewritten in place, replaced, removed and brought back, and the
// clock runs through refresh intervals.
TEST_F(AllCollectorsTest, ConcurrentScrapesWhileHostFilesChangeAndVanish) {
  prom::MetricsRegistry promReg;
  ASSERT_TRUE(promReg.Register(Collectors()).ok());

  std::atomic<bool> stop{false};
  // While the scrapes run, this thread is the only one that changes the files and the clock. The
  // fixture texts are read before the loop, so no pass has to read them again.
  std::thread host([&] {
    const std::string arp = ReadWholeFile(kFixtures + "/lnstat/kernel/net/stat/arp_cache");
    const std::string os = ReadWholeFile(kFixtures + "/os_release/fedora-os-release");
    for (int i = 0; !stop; ++i) {
      // One cycle removes files, restores them, rewrites others, removes those, brings them back
      // and then moves the clock by 6 minutes. Five cycles thus add up to the 30 minutes after
      // which the OS release data is refreshed.
      switch (i % 6) {
        case 0:
          std::remove(root_.Join("proc/net/stat/arp_cache").c_str());
          std::remove(root_.Join("etc/os-release").c_str());
          std::remove(root_.Join("proc/sys/kernel/pid_max").c_str());
          break;
        case 1:
          root_.WriteFile("proc/net/stat/arp_cache", arp);
          root_.WriteFile("etc/os-release", os);
          root_.WriteFile("proc/sys/kernel/pid_max", std::to_string(i) + "\n");
          break;
        case 2:
          root_.WriteFile("textfile/a.prom", "files_a{x=\"" + std::to_string(i) + "\"} 1\n");
          root_.WriteFile("proc/sys/fs/file-nr", std::to_string(i) + "\t0\t100\n");
          // This case sees i = 2, 8, 14, 20 and so on, whose remainders by 4 alternate between 2
          // and 0. The mode therefore flips from one cycle to the next.
          selinux_.Enforce(i % 4 == 2 ? "0\n" : "1\n");
          break;
        case 3:
          std::remove(root_.Join("textfile/a.prom").c_str());
          std::remove(root_.Join("proc/sys/fs/file-nr").c_str());
          break;
        case 4:
          // A good line followed by one that cannot be parsed: a bad text file must not make the
          // scrape as a whole fail.
          root_.WriteFile("textfile/a.prom", "files_a 2\nbroken line\n");
          root_.WriteFile("proc/sys/fs/file-nr", "1\t0\t2\n");
          break;
        default: clock_.Advance(std::chrono::minutes(6)); break;
      }
      std::this_thread::yield();
    }
  });

  struct Ask {
    std::string_view accept;
    std::vector<std::string_view> encodings;
  };
  const std::vector<Ask> asks = {
      {"", {}},
      {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited", {}},
      {"text/plain;version=0.0.4", {"gzip"}},
  };
  std::atomic<int> failed{0};
  std::atomic<int> incomplete{0};
  std::vector<std::thread> scrapers;
  for (int t = 0; t < 3; ++t) {
    scrapers.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        // The thread number shifts the starting point, so in the same pass the three threads ask
        // for three different forms of the answer.
        const Ask& ask = asks[(t + i) % asks.size()];
        const prom::Exposition e = prom::ServeMetrics(promReg, ask.accept, ask.encodings);
        if (e.status != 200) {
          ++failed;
          continue;
        }
        // Only the plain, uncompressed text can be searched for names; for the protobuf and gzip
        // answers the status alone is checked.
        if (!ask.accept.empty() || !ask.encodings.empty()) continue;
        for (const char* name :
             {"node_lnstat_collector_status", "node_os_release_info", "node_selinux_enabled",
              "node_sysctl_collector_status", "node_textfile_scrape_error", "node_scrape_collector_success"}) {
          if (e.body.find(name) == std::string::npos) ++incomplete;
        }
      }
    });
  }
  // The scrapers are joined first, so the files keep changing until the last scrape is done. The
  // host thread must then end before the files are written again below, or it could undo those
  // writes.
  for (auto& s : scrapers) s.join();
  stop = true;
  host.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(incomplete.load(), 0);
  // Once the files are back, the next refresh reads them again.
  root_.WriteFile("proc/net/stat/arp_cache", ReadWholeFile(kFixtures + "/lnstat/kernel/net/stat/arp_cache"));
  // The host thread only ever wrote the Fedora file, so finding "Ubuntu" below proves that this
  // one was read after the clock moved.
  root_.WriteFile("etc/os-release", ReadWholeFile(kFixtures + "/os_release/ubuntu-os-release"));
  root_.WriteFile("proc/sys/kernel/pid_max", "4194304\n");
  root_.WriteFile("textfile/a.prom", "files_a{x=\"1\"} 1\n");
  root_.WriteFile("proc/sys/fs/file-nr", "1024\t0\t9223372036854775807\n");
  // Past the longest refresh interval (the OS release data: 30 minutes).
  clock_.Advance(std::chrono::minutes(31));
  const prom::Exposition e = prom::ServeMetrics(promReg, "", {});
  ASSERT_EQ(e.status, 200);
  EXPECT_THAT(e.body, HasSubstr("node_filefd_allocated 1024\n"));
  // The value 4194304 is written in exponent form by the text format, hence 4.194304e+06.
  EXPECT_THAT(e.body, HasSubstr("node_sysctl_kernel_pid_max{index=\"0\"} 4.194304e+06\n"));
  EXPECT_THAT(e.body, HasSubstr("files_a{file="));
  EXPECT_THAT(e.body, HasSubstr("node_os_release_info{"));
  EXPECT_THAT(e.body, HasSubstr("Ubuntu"));
}

// Text-file names that the negotiated escaping scheme writes like other
// names, a family name of another collector among them, fail the scrape
// until the file is fixed and the cache refreshed; allow-utf-8 writes them
// as they are.
TEST_F(AllCollectorsTest, TextFileNamesWrittenAlikeFailTheScrapeUntilFixed) {
  const std::string file = root_.Join("textfile/a.prom");
  // Three clashes once dashes and dots become underscores: a-b with a.b, node-filefd-allocated
  // with the name from the file descriptor collector, and the two labels of lbl with each other.
  root_.WriteFile("textfile/a.prom", "a-b 1\na.b 2\nnode-filefd-allocated 3\nlbl{a-b=\"1\",a_b=\"2\"} 4\n");
  prom::MetricsRegistry promReg;
  ASSERT_TRUE(promReg.Register(Collectors()).ok());

  const std::string want =
      "An error has occurred while serving metrics:\n\n3 error(s) occurred:\n"
      "* collected metrics named \"a-b\" and \"a.b\" are both written as \"a_b\" under escaping scheme "
      "\"underscores\"\n"
      "* collected metric \"lbl\" { label:{name:\"a-b\" value:\"1\"} label:{name:\"a_b\" value:\"2\"} "
      "label:{name:\"file\" value:\"" +
      file +
      "\"} label:{name:\"line\" value:\"4\"} gauge:{value:4}} has labels named \"a-b\" and \"a_b\", both written as "
      "\"a_b\" under escaping scheme \"underscores\"\n"
      "* collected metrics named \"node-filefd-allocated\" and \"node_filefd_allocated\" are both written as "
      "\"node_filefd_allocated\" under escaping scheme \"underscores\"\n";
  for (const char* accept :
       {"", "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited"}) {
    // Protobuf and gzip are on offer, yet the body is compared as plain text: the error answer has
    // the same form whatever was asked for.
    const prom::Exposition e = prom::ServeMetrics(promReg, accept, {"gzip"});
    EXPECT_EQ(e.status, 500) << accept;
    EXPECT_EQ(e.body, want) << accept;
  }
  const prom::Exposition utf8 = prom::ServeMetrics(promReg, "text/plain;version=0.0.4;escaping=allow-utf-8", {});
  ASSERT_EQ(utf8.status, 200) << utf8.body;
  // A metric name that needs quoting moves inside the braces, while a plain one such as lbl stays
  // in front. Labels are quoted one by one, so a_b stays bare beside "a-b".
  EXPECT_THAT(utf8.body, HasSubstr("{\"a-b\",file=\"" + file + "\",line=\"1\"} 1\n"));
  EXPECT_THAT(utf8.body, HasSubstr("{\"a.b\",file=\"" + file + "\",line=\"2\"} 2\n"));
  EXPECT_THAT(utf8.body, HasSubstr("lbl{\"a-b\"=\"1\",a_b=\"2\",file="));
  EXPECT_THAT(utf8.body, HasSubstr("node_textfile_collector_status{subsystem=\"update\"} 1\n"));

  root_.WriteFile("textfile/a.prom", "a.b 2\nlbl{a_b=\"2\"} 4\n");
  // Rewriting the file is not enough, as its contents are cached; 6 minutes take the clock past
  // the text-file refresh interval.
  clock_.Advance(std::chrono::minutes(6));
  const prom::Exposition fixed = prom::ServeMetrics(promReg, "", {});
  ASSERT_EQ(fixed.status, 200) << fixed.body;
  EXPECT_THAT(fixed.body, HasSubstr("a_b{file=\"" + file + "\",line=\"1\"} 2\n"));
  EXPECT_THAT(fixed.body, HasSubstr("lbl{a_b=\"2\",file=\"" + file + "\",line=\"2\"} 4\n"));
  EXPECT_THAT(fixed.body, HasSubstr("node_filefd_allocated 1024\n"));
}

}  // namespace
}  // namespace mirebeck::metrics
