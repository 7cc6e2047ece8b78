// The real binary: start, answer, stop by signal, and fail cleanly.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
#include <thread>

#include "support/http_client.h"
#include "support/ipv6_loopback.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace mirebeck::testing {
namespace {

using namespace std::chrono_literals;

// Runs the real binary as a child process and checks its exit status, output and service log when
// it is stopped by a signal, cannot bind its port, gets an unusable metrics path or listens on
// IPv6. A test creates an Exporter, changes its fields if needed and then calls Start, which
// writes them into the configuration file; later changes do not reach the process. Tests of a
// normal stop wait until the server answers before they send the signal, then check the exit
// status.
struct Exporter {
  TempDir dir;
  unsigned short port = FreePort();
  std::string address = "127.0.0.1";
  // Built from `dir`, so it must stay declared after it: members are initialised in declaration
  // order.
  std::string logPath = dir.Join("log/mirebeck.log");
  std::unique_ptr<ChildProcess> proc;

  // `extraConfig` lands after the log block, so its lines must start at column one to be top-level
  // keys, each with its own newline. The address is quoted because YAML would read a bare [::1] as
  // a list.
  void Start(const std::string& extraConfig = "") {
    const std::string cfg =
        dir.WriteFile("mirebeck.yaml", "address: \"" + address + "\"\nport: " + std::to_string(port) +
                                           "\nlog:\n  log_path: " + logPath + "\n  level: debug\n" + extraConfig);
    proc = std::make_unique<ChildProcess>(std::vector<std::string>{ExporterBinary(), "-c", cfg});
  }
  // The service log: the log file once it exists, with the start-up lines
  // from standard error before it.
  std::string ServiceLog() const { return proc->Stderr() + ReadWholeFile(logPath); }
};

// Positions of the messages in text, in the order given; -1 when one is missing.
std::vector<long> Positions(const std::string& text, const std::vector<std::string>& messages) {
  std::vector<long> out;
  for (const auto& m : messages) {
    // Each search starts at the beginning of the text, not after the previous match, so messages
    // in the wrong order show up as falling positions: "b a" searched for {"a", "b"} gives 2, 0.
    auto p = text.find(m);
    out.push_back(p == std::string::npos ? -1 : static_cast<long>(p));
  }
  return out;
}

// The signal to send and the word the service log uses for it.
class StopBySignalTest : public ::testing::TestWithParam<std::pair<int, std::string>> {};

TEST_P(StopBySignalTest, LogsTheStopSequenceInOrderAndExitsZero) {
  const auto& [signo, name] = GetParam();
  Exporter e;
  e.Start();
  ASSERT_TRUE(WaitForHealthy(e.port)) << e.proc->Stderr();
  e.proc->Signal(signo);
  auto status = e.proc->Wait(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  // Read after the process has ended, so that the last stop messages are included.
  const std::string log = e.ServiceLog();
  const auto pos = Positions(log, {"service received signal: " + name, "Stopping Server", "Shutting down server...",
                                   "Server gracefully stopped", "Exit exporter server completed"});
  for (std::size_t i = 0; i < pos.size(); ++i) {
    // Has to stop the test before the comparison below: a missing message is -1, which would count
    // as lying before whatever follows it.
    ASSERT_GE(pos[i], 0) << "message " << i << " missing in:\n" << log;
    if (i > 0) {
      EXPECT_LT(pos[i - 1], pos[i]) << log;
    }
  }
  const std::string out = e.proc->Stdout();
  EXPECT_NE(out.find("Listening and serving mirebeck on [http://127.0.0.1:" + std::to_string(e.port) + "]\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Shutting down server..."), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(Signals, StopBySignalTest,
                         ::testing::Values(std::make_pair(SIGTERM, std::string("terminated")),
                                           std::make_pair(SIGINT, std::string("interrupt"))));

TEST(LifecycleTest, PortInUseEndsWithStatusOneAndTheErrorLast) {
  Exporter first;
  first.Start();
  // The first process must hold the port before the second one starts, or either of them could
  // lose the bind.
  ASSERT_TRUE(WaitForHealthy(first.port));
  Exporter second;
  second.port = first.port;
  second.Start();
  auto status = second.proc->Wait(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  const std::string err = second.proc->Stderr();
  const std::string expected =
      "listen tcp 127.0.0.1:" + std::to_string(first.port) + ": bind: address already in use\n";
  // Without this guard a shorter text would make the unsigned subtraction below wrap around, and
  // substr would throw.
  ASSERT_GE(err.size(), expected.size()) << err;
  EXPECT_EQ(err.substr(err.size() - expected.size()), expected) << err;
  const std::string log = second.ServiceLog();
  const auto pos =
      Positions(log, {"ListenAndServe Error", "Run error", "Stopping Server", "Exit exporter server completed"});
  for (std::size_t i = 0; i < pos.size(); ++i) {
    ASSERT_GE(pos[i], 0) << log;
    if (i > 0) {
      EXPECT_LT(pos[i - 1], pos[i]) << log;
    }
  }
  // The first process must have survived the failed second start and still stop normally.
  first.proc->Signal(SIGTERM);
  EXPECT_EQ(first.proc->Wait(10s), 0);
}

TEST(LifecycleTest, UnmountableMetricsPathsEndSetUpWithStatusOne) {
  // The quoted pair is an empty YAML string; the others are a path without a leading slash and
  // three paths the server already answers itself.
  for (const std::string path : {"\"\"", "metrics", "/", "/healthz", "/favicon.ico"}) {
    Exporter e;
    e.Start("metricsPath: " + path + "\n");
    // No health check and no signal here: the process has to end by itself.
    auto status = e.proc->Wait(10s);
    ASSERT_TRUE(status) << path;
    EXPECT_EQ(*status, 1) << path;
    EXPECT_NE(e.proc->Stderr().find("invalid metrics path"), std::string::npos) << path << e.proc->Stderr();
  }
}

TEST(LifecycleTest, ServesHealthAndMetricsOnTheConfiguredPath) {
  Exporter e;
  e.Start("metricsPath: /custom\n");
  ASSERT_TRUE(WaitForHealthy(e.port)) << e.proc->Stderr();
  for (const char* method : {"GET", "POST", "HEAD"}) {
    auto r = SendHttpRequest(e.port, method, "/healthz");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->Header("Content-Type"), "application/json");
    // An answer to HEAD carries headers but no body.
    if (std::string(method) != "HEAD") {
      EXPECT_EQ(r->body, "{\"status\":\"ok\",\"message\":\"mirebeck is running normally.\"}\n");
    }
  }
  auto m = SendHttpRequest(e.port, "GET", "/custom");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->status, 200);
  EXPECT_EQ(m->Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8; escaping=underscores");
  for (const char* gone : {"/metrics", "/custom/"}) {
    auto r = SendHttpRequest(e.port, "GET", gone);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404) << gone;
    EXPECT_EQ(r->body, "404 page not found\n");
  }
  e.proc->Signal(SIGTERM);
  EXPECT_EQ(e.proc->Wait(10s), 0);
}

// An IPv6 literal listens written bare or in brackets, and the start-up
// line and the log name it as a URL writes it.
TEST(LifecycleTest, IPv6LiteralListensAndIsWrittenInBrackets) {
  if (!HasIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback address on this host";
  for (const std::string address : {"::1", "[::1]"}) {
    Exporter e;
    e.address = address;
    e.Start();
    std::string answer;
    // Polls for up to 200 x 50 ms = 10 s of sleep, ending early once the status line reports 200.
    // The answer is the raw response text, so the body is checked as its ending.
    for (int i = 0; i < 200 && !answer.starts_with("HTTP/1.1 200 "); ++i) {
      std::this_thread::sleep_for(50ms);
      answer = Get6(e.port, "/healthz");
    }
    EXPECT_TRUE(answer.ends_with("{\"status\":\"ok\",\"message\":\"mirebeck is running normally.\"}\n"))
        << address << ": " << answer << e.proc->Stderr();
    // One expected URL for both spellings: brackets are added to ::1 and not doubled for [::1].
    const std::string url = "http://[::1]:" + std::to_string(e.port);
    EXPECT_NE(e.proc->Stdout().find("Listening and serving mirebeck on [" + url + "]\n"), std::string::npos)
        << address << ": " << e.proc->Stdout();
    EXPECT_NE(e.ServiceLog().find("Server is running on [::1]:" + std::to_string(e.port) + "\n"), std::string::npos)
        << address;
    e.proc->Signal(SIGTERM);
    EXPECT_EQ(e.proc->Wait(10s), 0) << address;
  }
}

}  // namespace
}  // namespace mirebeck::testing
