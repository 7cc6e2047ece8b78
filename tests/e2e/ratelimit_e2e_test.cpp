// The rate limiter in the running program, switched on from the command line.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/http_client.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace mirebeck::testing {
namespace {

using namespace std::chrono_literals;

// Each test starts its own exporter through Start, which sets port_ and proc_ for Get to use.
// Members are destroyed in reverse order, so proc_ goes before the directory holding its
// configuration and log.
class RatelimitE2eTest : public ::testing::Test {
 protected:
  // Starts the exporter with the extra options. Returns false when the
  // program does not know the rate-limit options (the test is then skipped).
  bool Start(const std::vector<std::string>& options) {
    port_ = FreePort();
    const std::string config =
        dir_.WriteFile("mirebeck.yaml", "log:\n  log_path: " + dir_.Join("mirebeck.log") +
                                            "\naddress: 127.0.0.1\nport: " + std::to_string(port_) + "\n");
    std::vector<std::string> argv = {ExporterBinary(), "--config", config};
    argv.insert(argv.end(), options.begin(), options.end());
    proc_ = std::make_unique<ChildProcess>(argv);
    EXPECT_TRUE(proc_->Started());
    // Either the exporter answers or it has ended.
    std::optional<int> status;
    const auto giveUp = std::chrono::steady_clock::now() + 20s;
    // Wait(0ms) only polls, and the 200 ms health check paces the loop. The loop ends with status
    // set when the process has exited, or with status empty after 20 seconds.
    while (!(status = proc_->Wait(0ms)) && std::chrono::steady_clock::now() < giveUp) {
      if (WaitForHealthy(port_, 200ms)) return true;
    }
    const std::string err = proc_->Stderr();
    // An empty status, from a process still running, does not equal 1, so a timeout falls through
    // to the failure below. Callers tell the two false results apart with HasFailure().
    if (status == 1 && (err.find("unknown long flag") != std::string::npos ||
                        err.find("unexpected argument '--use_ratelimit'") != std::string::npos)) {
      return false;
    }
    ADD_FAILURE() << "the exporter did not come up; stderr:\n" << err;
    return false;
  }

  std::optional<HttpResponse> Get(const std::string& path) { return SendHttpRequest(port_, "GET", path); }

  TempDir dir_;
  unsigned short port_ = 0;
  std::unique_ptr<ChildProcess> proc_;
};

TEST_F(RatelimitE2eTest, RefusedScrapeAnswers429WhileOtherRoutesServe) {
  // With a size of 1 the first scrape uses up the allowance, and the one-hour interval keeps it
  // from coming back during the test.
  if (!Start({"--use_ratelimit", "--rate_limit_size=1", "--rate_limit_interval=1h"})) {
    if (HasFailure()) return;
    GTEST_SKIP() << "the command line does not take the rate-limit options yet";
  }
  auto first = Get("/metrics");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);

  auto refused = Get("/metrics");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 429);
  EXPECT_EQ(refused->Header("Content-Type"), "text/html");
  EXPECT_EQ(refused->body, "rate limited");

  for (const char* path : {"/healthz", "/", "/favicon.ico"}) {
    SCOPED_TRACE(path);
    auto r = Get(path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  // Scraping again shows that the answers on the other routes did not restore the allowance.
  auto stillRefused = Get("/metrics");
  ASSERT_TRUE(stillRefused);
  EXPECT_EQ(stillRefused->status, 429);
}

TEST_F(RatelimitE2eTest, BadLimiterOptionsLeaveScrapesUnlimited) {
  const std::vector<std::vector<std::string>> cases = {
      {"--use_ratelimit", "--rate_limit_size=0"},
      {"--use_ratelimit", "--rate_limit_size=5", "--rate_limit_interval=0s"},
  };
  for (const auto& options : cases) {
    SCOPED_TRACE(options.back());
    if (!Start(options)) {
      if (HasFailure()) return;
      GTEST_SKIP() << "the command line does not take the rate-limit options yet";
    }
    // Eight scrapes are more than the size of 5 in the second case, so a limiter in force would
    // refuse some of them.
    for (int i = 0; i < 8; ++i) {
      auto r = Get("/metrics");
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 200) << "scrape " << i;
    }
    // Ends this exporter before the next case rewrites the configuration file and picks a new
    // port.
    proc_.reset();
  }
}

}  // namespace
}  // namespace mirebeck::testing
