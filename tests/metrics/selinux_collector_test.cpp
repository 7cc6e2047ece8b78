/*
 * Runs the SELinux collector against a fake host tree, fake commands, a hand-moved clock and a
 * captured log. A test sets up the host first and then builds the collector, because building it
 * already makes the first determination. Scrapes then reuse that state until more than five
 * minutes have passed on the clock. The emitted numbers are 0 to 2 for the status and 0 to 3 for
 * the two modes. The final test scrapes from several threads while the state changes.
 */
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "metrics/selinux.h"
#include "prom/sink.h"
#include "selinux_host.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"

namespace mirebeck::metrics {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class SelinuxCollectorTest : public ::testing::Test {
 protected:
  // The first determination and its log lines happen inside New, so host files and commands must
  // be in place before this call. A failed New is recorded as a test failure and gives null.
  std::shared_ptr<SelinuxCollector> Make() {
    SelinuxOptions opts;
    opts.paths = host_.paths;
    opts.clock = &clock_;
    opts.logWriter = log_.Writer();
    auto c = SelinuxCollector::New(std::move(opts));
    EXPECT_TRUE(c.ok());
    return c.ok() ? *c : nullptr;
  }

  // Taking also empties the capture, so a later IsEmpty check means that nothing was logged since
  // the previous call.
  std::vector<std::string> TakeLog() { return log_.Take(); }

  // The three values in the order emitted.
  std::vector<double> Scrape(SelinuxCollector& c) {
    // The order is status, configured mode, current mode: (2, 3, 2) reads as enabled, enforcing,
    // permissive.
    prom::VectorMetricSink sink;
    c.Collect(sink);
    std::vector<double> out;
    for (const auto& m : sink.metrics) out.push_back(m->Value());
    return out;
  }

  // SELinux available: its file system and one of its commands.
  void Available() {
    // The mount alone does not count as support; a command must be found too. The same
    // selinuxenabled also answers the status question, with exit 0 meaning enabled.
    host_.MountSelinuxFs();
    host_.commands.Add("selinuxenabled", "exit 0");
  }

  SELinuxHost host_;
  testing::FakeClock clock_;
  testing::LogCapture log_;
};

TEST_F(SelinuxCollectorTest, NotSupported) {
  host_.commands.Add("sestatus", "exit 0");  // installed, but no SELinux file system
  auto c = Make();
  // A failed first load is a warning and the collector is still built. The same failure in a later
  // scrape is logged as an error.
  EXPECT_THAT(TakeLog(), ElementsAre("level=INFO msg=\"Loading SELinux state\"",
                                     "level=INFO msg=\"SELinux not supported on this system\"",
                                     "level=WARN msg=\"Initial SELinux state load failed\" "
                                     "error=\"SELinux not supported on this system\""));
  // Without support the three values are 1 (disabled), not 0 (unknown).
  EXPECT_THAT(Scrape(*c), ElementsAre(1, 1, 1));
  // Stays empty because no state was loaded, although the failed attempt does start the
  // five-minute wait checked below.
  EXPECT_FALSE(c->GetState().LastUpdated.has_value());

  // Determined again every 5 minutes, not on every scrape: exactly the
  // interval is still fresh, a nanosecond more is not.
  clock_.Advance(std::chrono::minutes(5));
  EXPECT_THAT(Scrape(*c), ElementsAre(1, 1, 1));
  EXPECT_THAT(TakeLog(), IsEmpty());
  clock_.Advance(std::chrono::nanoseconds(1));
  EXPECT_THAT(Scrape(*c), ElementsAre(1, 1, 1));
  EXPECT_THAT(TakeLog(), ElementsAre("level=INFO msg=\"Loading SELinux state\"",
                                     "level=INFO msg=\"SELinux not supported on this system\"",
                                     "level=ERROR msg=\"Failed to refresh SELinux state\" "
                                     "error=\"SELinux not supported on this system\""));
  // The failed refresh moved the check time as well, so a scrape at the same clock reading does
  // not try again.
  Scrape(*c);
  EXPECT_THAT(TakeLog(), IsEmpty());
}

TEST_F(SelinuxCollectorTest, Enforcing) {
  Available();
  host_.Config(host_.Fixture("config-enforcing"));
  host_.Enforce("1\n");
  // The fake clock moves when a test advances it, so the load inside Make carries exactly this
  // time.
  const auto before = clock_.Now();
  auto c = Make();
  EXPECT_THAT(TakeLog(), ElementsAre("level=INFO msg=\"Loading SELinux state\"",
                                     "level=INFO msg=\"SELinux state loaded\" status=enabled "
                                     "config_mode=enforcing current_mode=enforcing"));
  EXPECT_THAT(Scrape(*c), ElementsAre(2, 3, 3));
  EXPECT_EQ(c->GetSELinuxStatus(), SELinuxStatus::Enabled);
  EXPECT_EQ(c->GetConfigMode(), SELinuxMode::Enforcing);
  EXPECT_EQ(c->GetCurrentMode(), SELinuxMode::Enforcing);
  EXPECT_EQ(c->GetState().LastUpdated, before);

  prom::VectorMetricSink sink;
  EXPECT_TRUE(c->Update(sink).ok());
  ASSERT_EQ(sink.metrics.size(), 3u);
  // Metrics come out as status, config mode, current mode, while Describe below announces config
  // mode, current mode, status. The two orders are checked separately.
  EXPECT_EQ(sink.metrics[0]->GetDesc()->FqName(), "node_selinux_enabled");
  EXPECT_EQ(sink.metrics[0]->GetDesc()->Help(), "SELinux status (0: unknown, 1: disabled, 2: enabled)");
  EXPECT_EQ(sink.metrics[1]->GetDesc()->FqName(), "node_selinux_config_mode");
  EXPECT_EQ(sink.metrics[1]->GetDesc()->Help(),
            "Configured SELinux enforcement mode (0: unknown, 1: disabled, 2: permissive, 3: enforcing)");
  EXPECT_EQ(sink.metrics[2]->GetDesc()->FqName(), "node_selinux_current_mode");
  EXPECT_EQ(sink.metrics[2]->GetDesc()->Help(),
            "Current SELinux enforcement mode (0: unknown, 1: disabled, 2: permissive, 3: enforcing)");
  for (const auto& m : sink.metrics) EXPECT_THAT(m->LabelValues(), IsEmpty());

  prom::VectorDescSink descs;
  c->Describe(descs);
  ASSERT_EQ(descs.descs.size(), 3u);
  EXPECT_EQ(descs.descs[0]->FqName(), "node_selinux_config_mode");
  EXPECT_EQ(descs.descs[1]->FqName(), "node_selinux_current_mode");
  EXPECT_EQ(descs.descs[2]->FqName(), "node_selinux_enabled");
}

// The two modes have separate sources: the config file still says enforcing (3) while the kernel's
// enforce file holds 0, which is permissive (2).
TEST_F(SelinuxCollectorTest, SwitchedToPermissiveAtRunTime) {
  Available();
  host_.Config("SELINUX=enforcing\n");
  host_.Enforce("0\n");
  auto c = Make();
  EXPECT_THAT(Scrape(*c), ElementsAre(2, 3, 2));
}

// With neither a config file nor an enforce file, each mode falls back to unknown (0) with its own
// warning. The load still succeeds and the status stays enabled.
TEST_F(SelinuxCollectorTest, ModesThatCannotBeFound) {
  Available();
  auto c = Make();
  EXPECT_THAT(TakeLog(), ElementsAre("level=INFO msg=\"Loading SELinux state\"",
                                     "level=WARN msg=\"Failed to get SELinux config mode\" "
                                     "error=\"failed to read SELinux configuration\"",
                                     "level=WARN msg=\"Failed to get current SELinux mode\" "
                                     "error=\"failed to determine current SELinux mode\"",
                                     "level=INFO msg=\"SELinux state loaded\" status=enabled config_mode=unknown "
                                     "current_mode=unknown"));
  EXPECT_THAT(Scrape(*c), ElementsAre(2, 0, 0));
}

TEST_F(SelinuxCollectorTest, DeterminesAgainAfterFiveMinutes) {
  Available();
  host_.Config("SELINUX=enforcing\n");
  host_.Enforce("1\n");
  auto c = Make();
  // These changes come after the first determination, so they must stay invisible until the
  // interval has passed.
  host_.Enforce("0\n");
  host_.commands.Add("selinuxenabled", "exit 1");
  clock_.Advance(std::chrono::minutes(5));
  EXPECT_THAT(Scrape(*c), ElementsAre(2, 3, 3));
  clock_.Advance(std::chrono::nanoseconds(1));
  // The status drops to 1 because selinuxenabled now exits 1, yet the modes are still read.
  // Support depends on the command being found, not on its result; otherwise all three would be 1.
  EXPECT_THAT(Scrape(*c), ElementsAre(1, 3, 2));
  // The determination moved the check time.
  clock_.Advance(std::chrono::seconds(299));
  // 299 seconds is inside the new interval, so the enforce file's 1 is not seen and the current
  // mode stays 2.
  host_.Enforce("1\n");
  EXPECT_THAT(Scrape(*c), ElementsAre(1, 3, 2));
}

TEST(SELinuxTextTest, Forms) {
  EXPECT_EQ(String(SELinuxStatus::Unknown), "unknown");
  EXPECT_EQ(String(SELinuxStatus::Disabled), "disabled");
  EXPECT_EQ(String(SELinuxStatus::Enabled), "enabled");
  // Values outside the enum give "unknown" too, here 7 and, for the mode, -1.
  EXPECT_EQ(String(static_cast<SELinuxStatus>(7)), "unknown");
  EXPECT_EQ(String(SELinuxMode::Unknown), "unknown");
  EXPECT_EQ(String(SELinuxMode::Disabled), "disabled");
  EXPECT_EQ(String(SELinuxMode::Permissive), "permissive");
  EXPECT_EQ(String(SELinuxMode::Enforcing), "enforcing");
  EXPECT_EQ(String(static_cast<SELinuxMode>(-1)), "unknown");
}

TEST_F(SelinuxCollectorTest, ConcurrentCollectDuringDeterminations) {
  Available();
  host_.Config("SELINUX=enforcing\n");
  host_.Enforce("1\n");
  auto c = Make();
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> scrapers;
  for (int t = 0; t < 4; ++t) {
    scrapers.emplace_back([&] {
      while (!stop) {
        prom::VectorMetricSink sink;
        c->Collect(sink);
        // The status stays 2 throughout, as selinuxenabled keeps exiting 0. The current mode flips
        // during the run, so its value is not compared.
        if (sink.metrics.size() != 3 || sink.metrics[0]->Value() != 2) ++bad;
        (void)c->GetCurrentMode();
        (void)c->GetState();
      }
    });
  }
  for (int i = 0; i < 20; ++i) {
    // The file is written before the clock moves, so a determination set off by the 301 seconds
    // can find the new content.
    host_.Enforce(i % 2 == 0 ? "0\n" : "1\n");
    clock_.Advance(std::chrono::seconds(301));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The scrapers loop until this is set and use this function's locals by reference, so it must
  // come before the joins, and the joins before the return.
  stop = true;
  for (auto& t : scrapers) t.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace mirebeck::metrics
