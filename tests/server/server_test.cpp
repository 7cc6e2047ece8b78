// The Server object: Exit, the step chain of the metrics path, health answer
// and the stop deadline.
#include "server/server.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <thread>

#include "flags/values.h"
#include "support/http_client.h"
#include "support/temp_dir.h"

namespace mirebeck::server {
namespace {

using namespace std::chrono_literals;
using mirebeck::testing::SendHttpRequest;
using mirebeck::testing::TempDir;

TEST(ServerExitTest, ConcurrentExitClosesTheSignalOnce) {
  Server s("mirebeck", "1.0.0", std::make_shared<prom::MetricsRegistry>());
  std::vector<std::thread> threads;
  std::atomic<int> returned{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      s.Exit();
      // Every caller returns only after the close has happened.
      EXPECT_TRUE(s.exitSignal.Closed());
      ++returned;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(returned.load(), 8);
  // A ninth call, on a signal that is already closed, must be harmless too. Wait then returns at
  // once; on an open signal it would hang the test.
  s.Exit();
  s.exitSignal.Wait();
}

// A step refuses by setting r.error and calling Fail with a status. The chain then ends, so "c" is
// missing from ran, and the error's text becomes the body.
TEST(ServerRequestTest, StepChainStopsAtTheFirstRefusal) {
  Server s("mirebeck", "1.0.0", std::make_shared<prom::MetricsRegistry>());
  std::vector<std::string> ran;
  s.Use({[&](Request&) { ran.push_back("a"); },
         [&](Request& r) {
           ran.push_back("b");
           r.error = Error::New("rate limited");
           r.Fail(429);
         },
         [&](Request&) { ran.push_back("c"); }});
  http::HttpRequest req;
  req.method = "GET";
  req.path = "/metrics";
  http::ResponseWriter w;
  s.ServeHTTP(req, w);
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(w.StatusCode(), 429);
  EXPECT_EQ(w.HeaderFields().Get("Content-Type"), "text/html");
  EXPECT_EQ(w.Body(), "rate limited");
}

TEST(ServerHealthTest, AnswersCompactJsonWithEscapedName) {
  Server s("a<b>&c", "1.0.0", std::make_shared<prom::MetricsRegistry>());
  http::HttpRequest req;
  req.method = "PUT";
  http::ResponseWriter w;
  s.healthzHandler(req, w);
  EXPECT_EQ(w.StatusCode(), 200);
  EXPECT_EQ(w.HeaderFields().Get("Content-Type"), "application/json");
  EXPECT_EQ(w.Body(), R"({"status":"ok","message":"a\u003cb\u003e\u0026c is running normally."})"
                      "\n");
}

// A full server on an ephemeral port whose metrics path blocks until released.
TEST(ServerStopTest, StopGivesUpAfterOneSecondWhileAScrapeRuns) {
  TempDir dir;
  const std::string cfg =
      dir.WriteFile("c.yaml", "address: 127.0.0.1\nport: 0\nlog:\n  log_path: " + dir.Join("log/x.log") + "\n");
  // Named, writable strings, because argv takes char pointers into them. The closing nullptr is
  // not part of the count of 3.
  std::string a0 = "mirebeck", a1 = "-c", a2 = cfg;
  char* argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
  Server s("mirebeck", "1.0.0", std::make_shared<prom::MetricsRegistry>());
  ASSERT_TRUE(s.SetUp(3, argv).ok());

  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  s.Use({[&](Request&) {
    std::unique_lock l(mu);
    entered = true;
    cv.notify_all();
    // The predicate is checked under the lock, so a release that comes before the wait is not
    // lost.
    cv.wait(l, [&] { return release; });
  }});
  auto serving = std::async(std::launch::async, [&] { return s.Run(); });
  // Port 0 lets the system choose, and BoundPort stays 0 until Run has bound it. The loop waits up
  // to 500 * 10 ms, about five seconds.
  for (int i = 0; i < 500 && s.BoundPort() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_NE(s.BoundPort(), 0);
  auto scrape =
      std::async(std::launch::async, [&] { return SendHttpRequest(s.BoundPort(), "GET", "/metrics", {}, 20s); });
  {
    std::unique_lock l(mu);
    // Exit must not come before the scrape is inside the blocking step; with no request running,
    // Stop could finish in time and there would be no timeout to see.
    ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return entered; }));
  }
  s.Exit();
  s.Stop();
  EXPECT_TRUE(s.ShutdownTimedOut());
  // Run has to return ok even though the shutdown ran out of time.
  EXPECT_TRUE(serving.get().ok()) << "a closed server is not a serving error";
  {
    std::lock_guard l(mu);
    // Released only after Stop has given up, since an earlier release could let the scrape end
    // within the deadline. The scrape then still gets its 200: giving up does not cut off a
    // running request.
    release = true;
    cv.notify_all();
  }
  auto r = scrape.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

}  // namespace
}  // namespace mirebeck::server
