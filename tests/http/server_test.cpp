// The HTTP server on a loopback port: routing, answers, limits and shutdown.
#include "http/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "support/http_client.h"

namespace mirebeck::http {
namespace {

using mirebeck::testing::HttpConnection;
using mirebeck::testing::SendHttpRequest;
using namespace std::chrono_literals;

// A gate a blocking handler waits on until the test opens it.
class Gate {
 public:
  // Nothing sets open_ back to false, so once opened the gate lets every later Wait through at
  // once, and a second Open, such as the one in TearDown, changes nothing.
  void Open() {
    std::lock_guard l(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock l(mu_);
    cv_.wait(l, [this] { return open_; });
  }
  // Counts arrivals and is not lowered when a waiter leaves, so the number means "entered so far",
  // not "waiting now".
  void Entered() {
    std::lock_guard l(mu_);
    ++entered_;
    cv_.notify_all();
  }
  // Returns false if fewer than n arrivals are seen within 10 seconds, so a handler that never
  // runs fails the test instead of hanging it.
  bool WaitEntered(int n) {
    std::unique_lock l(mu_);
    // This wait shares cv_ with Wait but has another condition. That is why both notifiers use
    // notify_all: a single wake-up could go to a thread whose condition is still false and be
    // lost.
    return cv_.wait_for(l, 10s, [&] { return entered_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int entered_ = 0;
};

using Progress = prom::BodyProducer::Progress;

// A body of `pieces` lines made one piece at a time; fails at piece
// `failAt` when that is set.
class LinesSource final : public prom::BodyProducer {
 public:
  // The default failAt of -1 matches no piece, since next_ starts at 0 and only grows. pieces must
  // be at least 1: the end is found by equality after the increment, so 0 would not be met.
  explicit LinesSource(int pieces, int failAt = -1) : pieces_(pieces), failAt_(failAt) {}
  Result<Progress> Next(std::vector<prom::ByteSlice>& piece) override {
    // Checked before anything is appended: with failAt 3, the calls for pieces 0, 1 and 2 succeed
    // and the fourth call returns the error with no data.
    if (next_ == failAt_) return Error::New("source broke");
    piece.emplace_back("line " + std::to_string(next_) + "\n");
    return ++next_ == pieces_ ? Progress::Complete : Progress::More;
  }

 private:
  int pieces_;
  int failAt_;
  int next_ = 0;
};

// The same lines, each handed over in two slices, the second cut from a
// longer kept text.
class SlicedSource final : public prom::BodyProducer {
 public:
  explicit SlicedSource(int pieces) : pieces_(pieces) {}
  Result<Progress> Next(std::vector<prom::ByteSlice>& piece) override {
    const prom::ByteSlice kept("[" + std::to_string(next_) + "\n]");
    piece.emplace_back("line ");
    piece.push_back(kept.Sub(1, kept.Size() - 2));
    return ++next_ == pieces_ ? Progress::Complete : Progress::More;
  }

 private:
  int pieces_;
  int next_ = 0;
};

// Three lines; the step that makes the second waits until the gate opens.
class GatedSource final : public prom::BodyProducer {
 public:
  explicit GatedSource(Gate& gate) : gate_(gate) {}
  Result<Progress> Next(std::vector<prom::ByteSlice>& piece) override {
    // The first piece is made without waiting, so the answer can begin before the producer gets
    // stuck on the second.
    if (next_ == 1) {
      // Must come before Wait: a test opens the gate only after it has seen the arrivals, so the
      // other order would leave both sides waiting until WaitEntered gives up.
      gate_.Entered();
      gate_.Wait();
    }
    piece.emplace_back("line " + std::to_string(next_) + "\n");
    return ++next_ == 3 ? Progress::Complete : Progress::More;
  }

 private:
  // Held by reference, so the gate must outlive the source. The fixture declares gate_ ahead of
  // server_, which means it is destroyed after it.
  Gate& gate_;
  int next_ = 0;
};

// The first line is what the streaming handlers write themselves before they set a source; the
// source's lines must follow it. For n = 1 the result is "before\nline 0\n".
std::string expectedLines(int n) {
  std::string out = "before\n";
  for (int i = 0; i < n; ++i) out += "line " + std::to_string(i) + "\n";
  return out;
}

// Each test calls Start itself, because the options differ from test to test. Start leaves the
// server running on a thread of its own, and TearDown stops it and checks how it ended.
class ServerTest : public ::testing::Test {
 protected:
  // Returns void because the ASSERT macros need that. Handlers that capture this use gate_, so the
  // fixture has to outlive the server's work.
  void Start(ServerOptions opts = {}) {
    auto mux = std::make_shared<ServeMux>();
    // The answer spells out what the handler was given: method, path and raw query. The question
    // mark is written even when the query is empty, so a plain GET yields "ok GET /healthz?".
    ASSERT_TRUE(mux->Handle("/healthz",
                            [](const HttpRequest& r, ResponseWriter& w) {
                              w.Header().Set("Content-Type", "text/plain");
                              (void)w.Write("ok " + r.method + " " + r.path + "?" + r.rawQuery);
                            })
                    .ok());
    ASSERT_TRUE(mux->Handle(
                       "/slow",
                       [this](const HttpRequest&, ResponseWriter& w) {
                         // Reported before waiting, so a test can hold a known number of requests
                         // inside the handler before it goes on.
                         gate_.Entered();
                         gate_.Wait();
                         (void)w.Write("slow done");
                       },
                       /*blocking=*/true)
                    .ok());
    // The trailing slash makes this a subtree route: "/tree/a/b" reaches it, and "/tree" is
    // redirected to it.
    ASSERT_TRUE(
        mux->Handle("/tree/", [](const HttpRequest& r, ResponseWriter& w) { (void)w.Write("tree " + r.path); }).ok());
    // Answers with the number of body bytes, not the bytes, so a test can check a large body by a
    // few digits.
    ASSERT_TRUE(mux->Handle("/echo", [](const HttpRequest& r,
                                        ResponseWriter& w) { (void)w.Write(std::to_string(r.body.size())); })
                    .ok());
    ASSERT_TRUE(
        mux->Handle("/throws", [](const HttpRequest&, ResponseWriter&) { throw std::runtime_error("x"); }).ok());
    // Makes one handler per route. The inner lambda captures pieces and failAt by value because it
    // outlives this call.
    auto streamed = [](int pieces, int failAt) {
      return [=](const HttpRequest&, ResponseWriter& w) {
        w.Header().Set("Content-Type", "text/plain");
        // The tests check that this false length does not reach the client, where it would
        // contradict the chunked framing.
        w.Header().Set("Content-Length", "999");  // not the server's business with a source
        (void)w.Write("before\n");
        // A new source for each request, because a source counts its pieces in next_ and is used
        // up after one answer.
        w.SetBodySource(std::make_unique<LinesSource>(pieces, failAt));
      };
    };
    ASSERT_TRUE(mux->Handle("/stream", streamed(50, -1), /*blocking=*/true).ok());
    ASSERT_TRUE(mux->Handle("/stream-one", streamed(1, -1), /*blocking=*/true).ok());
    // The one streaming route registered without the blocking flag, so that way of running a
    // source is covered too.
    ASSERT_TRUE(mux->Handle("/stream-inline", streamed(5, -1)).ok());
    ASSERT_TRUE(mux->Handle("/stream-broken", streamed(50, 3), /*blocking=*/true).ok());
    ASSERT_TRUE(mux->Handle(
                       "/stream-sliced",
                       [](const HttpRequest&, ResponseWriter& w) {
                         w.Header().Set("Content-Type", "text/plain");
                         (void)w.Write("before\n");
                         w.SetBodySource(std::make_unique<SlicedSource>(30));
                       },
                       /*blocking=*/true)
                    .ok());
    ASSERT_TRUE(mux->Handle(
                       "/stream-gated",
                       [this](const HttpRequest&, ResponseWriter& w) {
                         (void)w.Write("before\n");
                         w.SetBodySource(std::make_unique<GatedSource>(gate_));
                       },
                       /*blocking=*/true)
                    .ok());
    // Address and port are overwritten whatever the caller passed. Port "0" lets the system pick a
    // free one, so tests running side by side do not collide.
    opts.address = "127.0.0.1";
    opts.port = "0";
    server_ = std::make_unique<HttpServer>(opts, mux);
    // ListenAndServe returns only when the server ends, so it needs its own thread. The future
    // keeps its final status for TearDown.
    serving_ = std::async(std::launch::async, [this] { return server_->ListenAndServe(); });
    // BoundPort is 0 until the listener is bound. The loop polls 500 times at 10 ms, about 5
    // seconds, and the assertion below catches a server that did not come up.
    for (int i = 0; i < 500 && server_->BoundPort() == 0; ++i) std::this_thread::sleep_for(10ms);
    port_ = server_->BoundPort();
    ASSERT_NE(port_, 0);
  }

  void TearDown() override {
    // Opened first, since a test that stopped early may have left handlers waiting; Shutdown would
    // then sit out its full 5 seconds.
    gate_.Open();
    // If Start did not get as far as making the server, there is nothing to stop and serving_
    // holds no result to get.
    if (server_) {
      (void)server_->Shutdown(5s);
      // Has to follow Shutdown, because get blocks until ListenAndServe returns.
      Status st = serving_.get();
      // An orderly stop is reported as the error kServerClosed, so an ok status here would be a
      // failure.
      EXPECT_TRUE(!st.ok() && st.error().Is(kServerClosed));
    }
  }

  // Members are destroyed in reverse order: the future from std::async first, which waits for its
  // thread, then the server that thread uses, then the gate its handlers use.
  Gate gate_;
  std::unique_ptr<HttpServer> server_;
  std::future<Status> serving_;
  unsigned short port_ = 0;
};

// Escapes are decoded before routing: "%68" is "h", so "/%68ealthz" finds the health route. Paths
// with "//", "/../" or "/./" get a 301 to the tidied path, with the query carried over still
// escaped. The POST redirect has no HTML body. An exact route does not match with a slash added.
TEST_F(ServerTest, RoutesExactPathsSubtreesAndUnknownPaths) {
  Start();
  struct Case {
    std::string method, target;
    int status;
    std::string body;
    // Empty for the cases that are not redirects.
    std::string location;
  } cases[] = {
      {"GET", "/healthz?a=1", 200, "ok GET /healthz?a=1", ""},
      {"POST", "/healthz", 200, "ok POST /healthz?", ""},
      {"DELETE", "/healthz", 200, "ok DELETE /healthz?", ""},
      {"GET", "/%68ealthz", 200, "ok GET /healthz?", ""},
      {"GET", "/healthz/", 404, "404 page not found\n", ""},
      {"GET", "/nothing", 404, "404 page not found\n", ""},
      {"GET", "/", 404, "404 page not found\n", ""},
      {"GET", "/tree/a/b", 200, "tree /tree/a/b", ""},
      {"GET", "/tree", 301, "<a href=\"/tree/\">Moved Permanently</a>.\n", "/tree/"},
      {"GET", "//healthz?x=%20", 301, "<a href=\"/healthz?x=%20\">Moved Permanently</a>.\n", "/healthz?x=%20"},
      {"GET", "/a/../healthz", 301, "<a href=\"/healthz\">Moved Permanently</a>.\n", "/healthz"},
      {"POST", "/./healthz", 301, "", "/healthz"},
      {"GET", "http://example/healthz?q", 200, "ok GET /healthz?q", ""},
      {"GET", "/throws", 500, "Internal Server Error\n", ""},
  };
  for (const auto& c : cases) {
    auto r = SendHttpRequest(port_, c.method, c.target);
    ASSERT_TRUE(r) << c.method << " " << c.target;
    EXPECT_EQ(r->status, c.status) << c.target;
    EXPECT_EQ(r->body, c.body) << c.target;
    EXPECT_EQ(r->Header("Location"), c.location) << c.target;
    if (c.status == 404) {
      EXPECT_EQ(r->Header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(r->Header("X-Content-Type-Options"), "nosniff");
    }
  }
}

TEST_F(ServerTest, HeadSendsTheHeadersOfGetWithoutBody) {
  Start();
  HttpConnection c(port_);
  ASSERT_TRUE(c.SendRequest("HEAD", "/healthz"));
  // The flag tells the client not to wait for a body, although Content-Length announces one.
  auto head = c.ReadResponse(10s, /*headRequest=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  // The handler sees the method HEAD, so the length is that of "ok HEAD /healthz?", 17 bytes, not
  // the 16 of the GET answer.
  EXPECT_EQ(head->Header("Content-Length"), std::to_string(std::string("ok HEAD /healthz?").size()));
  // The connection is still in step: the next answer parses cleanly.
  ASSERT_TRUE(c.SendRequest("GET", "/healthz"));
  auto get = c.ReadResponse();
  ASSERT_TRUE(get);
  EXPECT_EQ(get->body, "ok GET /healthz?");
}

TEST_F(ServerTest, StreamedBodiesAreChunkedAndKeepTheConnection) {
  Start();
  HttpConnection c(port_);
  // All five requests share one connection, so a chunk too many or a missing end would spoil the
  // answer after it. "/stream" comes twice to show that a route can be streamed again.
  for (const auto& [path, lines] : {std::pair<std::string, int>{"/stream", 50},
                                    {"/stream-one", 1},
                                    {"/stream-inline", 5},
                                    {"/stream-sliced", 30},
                                    {"/stream", 50}}) {
    ASSERT_TRUE(c.SendRequest("GET", path));
    auto r = c.ReadResponse();
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->Header("Transfer-Encoding"), "chunked") << path;
    EXPECT_FALSE(r->HasHeader("Content-Length")) << path;
    EXPECT_EQ(r->Header("Content-Type"), "text/plain");
    EXPECT_EQ(r->body, expectedLines(lines)) << path;
  }
  // HEAD: the header fields only, and the connection stays in step.
  ASSERT_TRUE(c.SendRequest("HEAD", "/stream"));
  auto head = c.ReadResponse(10s, /*headRequest=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  ASSERT_TRUE(c.SendRequest("GET", "/healthz"));
  auto after = c.ReadResponse();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, "ok GET /healthz?");
}

TEST_F(ServerTest, StreamedBodiesToHttp10EndWithTheConnection) {
  Start();
  for (const auto& [path, lines] : {std::pair<std::string, int>{"/stream", 50}, {"/stream-sliced", 30}}) {
    HttpConnection c(port_);
    // HTTP/1.0 needs no Host field and knows no chunked coding, so the end of the body can be
    // marked only by closing the connection. Hence a new connection for each path.
    ASSERT_TRUE(c.Send("GET " + path + " HTTP/1.0\r\n\r\n"));
    auto r = c.ReadResponse();
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 200);
    EXPECT_FALSE(r->HasHeader("Transfer-Encoding"));
    EXPECT_EQ(r->body, expectedLines(lines)) << path;
    EXPECT_TRUE(c.PeerClosed(5s));
  }
}

TEST_F(ServerTest, ConcurrentStreamedAnswersStayWhole) {
  Start();
  // The client threads only count failures; the assertion is made on the main thread after they
  // are joined.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      HttpConnection c(port_);
      for (int i = 0; i < 8; ++i) {
        // Alternates the two routes, with neighbouring threads out of step: thread 0 starts with
        // the sliced body while thread 1 starts with the plain one. Pieces mixed between answers
        // would then show up in the comparison.
        const bool sliced = (t + i) % 2 == 0;
        if (!c.SendRequest("GET", sliced ? "/stream-sliced" : "/stream")) {
          ++wrong;
          return;
        }
        auto r = c.ReadResponse();
        if (!r || r->body != expectedLines(sliced ? 30 : 50)) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(ServerTest, BrokenSourceCutsTheAnswerOff) {
  Start();
  HttpConnection c(port_);
  // The source fails at piece 3, after the answer has been set up as a success. The missing last
  // chunk is what tells the client that the body is not whole.
  ASSERT_TRUE(c.SendRequest("GET", "/stream-broken"));
  // The chunked body never ends: the client sees an incomplete answer.
  EXPECT_FALSE(c.ReadResponse(5s));
  EXPECT_TRUE(c.PeerClosed(5s));
  // The server goes on serving.
  auto r = SendHttpRequest(port_, "GET", "/stream");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, expectedLines(50));
}

TEST_F(ServerTest, MalformedRequestsGet400AndAClosedConnection) {
  Start();
  const std::string bad[] = {
      "GARBAGE\r\n\r\n",
      "GET /healthz HTTP/1.1\r\n\r\n",                           // no Host
      "GET healthz HTTP/1.1\r\nHost: x\r\n\r\n",                 // not a path
      "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n",                    // bad escape
      "GET /healthz HTTP/1.1\r\nHost: x\r\nBad Header\r\n\r\n",  // no colon
  };
  for (const auto& req : bad) {
    // Each case needs a fresh connection, since the server closes it after the 400.
    HttpConnection c(port_);
    ASSERT_TRUE(c.Send(req));
    auto r = c.ReadResponse();
    ASSERT_TRUE(r) << req;
    EXPECT_EQ(r->status, 400) << req;
    EXPECT_TRUE(c.PeerClosed(5s)) << req;
  }
}

TEST_F(ServerTest, OversizedHeadersAreRefused) {
  ServerOptions opts;
  opts.headerLimit = 1024;
  Start(opts);
  HttpConnection c(port_);
  // The single 4096-byte value is four times the limit of 1024 set above.
  ASSERT_TRUE(c.SendRequest("GET", "/healthz", {{"X-Big", std::string(4096, 'a')}}));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 431);
  EXPECT_TRUE(c.PeerClosed(5s));
}

// A refused request gets its status and a closed connection: the request
// sent right behind it is never read, so nothing in a refused request's
// bytes can pass for a request of its own.
TEST_F(ServerTest, RefusedRequestsEndTheConnectionUnanswered) {
  Start();
  // A well-formed request: if the server read past the refused one, this would bring a second
  // answer.
  const std::string next = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
  // Each entry in fields must carry its own line end, because the "\r\n" added here is the blank
  // line that closes the header. The next request follows directly on the body.
  auto post = [&](const std::string& fields, const std::string& body = "") {
    return "POST /healthz HTTP/1.1\r\nHost: x\r\n" + fields + "\r\n" + body + next;
  };
  const std::string chunked = "Transfer-Encoding: chunked\r\n";
  // "gzip, chunked" gets 501 because chunked comes last, so the body's end is known but the coding
  // is unsupported; "chunked, gzip" leaves the end unknown and gets 400. The oversized chunk line
  // is "1;" plus 4095 bytes, 4097 in all, one over 4 KiB. Length 1048577 is 1 MiB plus one.
  const struct {
    std::string name;
    std::string bytes;
    int status;
    std::string body;
  } cases[] = {
      {"xchunked", post("Transfer-Encoding: xchunked\r\n"), 400, "400 Bad Request"},
      {"identity", post("Transfer-Encoding: identity\r\n"), 400, "400 Bad Request"},
      {"gzip", post("Transfer-Encoding: gzip\r\n"), 400, "400 Bad Request"},
      {"chunked, gzip", post("Transfer-Encoding: chunked, gzip\r\n"), 400, "400 Bad Request"},
      {"chunked, chunked", post("Transfer-Encoding: chunked, chunked\r\n", "0\r\n\r\n"), 400, "400 Bad Request"},
      {"chunked in two fields", post(chunked + chunked, "0\r\n\r\n"), 400, "400 Bad Request"},
      {"gzip, chunked", post("Transfer-Encoding: gzip, chunked\r\n", "0\r\n\r\n"), 501, "501 Not Implemented"},
      {"xchunked with Content-Length", post("Transfer-Encoding: xchunked\r\nContent-Length: 5\r\n", "0\r\n\r\n"), 400,
       "400 Bad Request"},
      {"chunked with Content-Length", post(chunked + "Content-Length: 5\r\n", "0\r\n\r\n"), 400, "400 Bad Request"},
      {"chunked from HTTP/1.0",
       "POST /healthz HTTP/1.0\r\nConnection: keep-alive\r\n" + chunked + "\r\n0\r\n\r\n" + next, 400,
       "400 Bad Request"},
      {"two Host fields", "GET /healthz HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n" + next, 400, "400 Bad Request"},
      {"Host: a b", "GET /healthz HTTP/1.1\r\nHost: a b\r\n\r\n" + next, 400, "400 Bad Request"},
      {"a trailer field", post(chunked, "1\r\na\r\n0\r\nX-Sum: 1\r\n\r\n"), 400, "400 Bad Request"},
      {"a chunk-size line over 4 KiB", post(chunked, "1;" + std::string(4095, 'x') + "\r\na\r\n0\r\n\r\n"), 400,
       "400 Bad Request"},
      {"a body over the limit", post("Content-Length: 1048577\r\n"), 413, "413 Request Entity Too Large"},
      {"header fields over the limit", post("X-Big: " + std::string(32 * 1024, 'b') + "\r\n"), 431,
       "431 Request Header Fields Too Large"},
  };
  for (const auto& c : cases) {
    HttpConnection conn(port_);
    (void)conn.Send(c.bytes);  // the server may close before it has taken every byte
    auto r = conn.ReadResponse();
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(r->body, c.body) << c.name;
    EXPECT_EQ(r->Header("Connection"), "close") << c.name;
    EXPECT_TRUE(conn.PeerClosed(5s)) << c.name;
    // Looks for a late second answer, including one that had already arrived before the close.
    EXPECT_FALSE(conn.ReadResponse(100ms)) << c.name << ": the request behind it was answered";
  }
  // The refusals cost the server nothing it keeps: it goes on serving.
  auto r = SendHttpRequest(port_, "GET", "/healthz");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// Parts that have no end are refused as soon as they pass their bound, not
// when the header time limit closes the connection.
TEST_F(ServerTest, EndlessTrailersAndChunkLinesAreRefusedWhileTheyArrive) {
  Start();
  const std::string head = "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  // start leaves the request open, and more is repeated without ever finishing it. Neither case
  // sends the blank line that ends a chunked body, so the 400 cannot come from a completed
  // request.
  const struct {
    std::string name;
    std::string start;
    std::string more;
  } cases[] = {
      {"trailer fields", head + "3\r\nabc\r\n0\r\n", "X-Trailer: " + std::string(100, 't') + "\r\n"},
      {"a chunk extension", head + "3;e=", std::string(100, 'e')},
  };
  for (const auto& c : cases) {
    HttpConnection conn(port_);
    ASSERT_TRUE(conn.Send(c.start)) << c.name;
    // 64 rounds send about 7.2 KB of trailer fields or 6.4 KB of extension, both more than 4 KiB.
    for (int i = 0; i < 64; ++i) {
      // A failed send means the server has stopped taking bytes; its answer may still be there to
      // read.
      if (!conn.Send(c.more)) break;
    }
    auto r = conn.ReadResponse(5s);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, 400) << c.name;
    EXPECT_TRUE(conn.PeerClosed(5s)) << c.name;
  }
}

// A request that arrives a byte at a time is read like any other, and the
// connection serves the next one.
TEST_F(ServerTest, RequestsTricklingInAreServed) {
  Start();
  HttpConnection c(port_);
  // Chunk sizes are hexadecimal: 3 bytes, then "10" for 16, which makes the 19 that the echo route
  // reports. The chunk extension and the bracketed Host with a port must be accepted as well.
  const std::string req =
      "POST /echo HTTP/1.1\r\nHost: [::1]:9126\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3;ext=1\r\nabc\r\n10\r\n0123456789abcdef\r\n0\r\n\r\n";
  // Sending single bytes lets a read end anywhere, even between "\r" and "\n" or inside a chunk
  // size.
  for (char ch : req) ASSERT_TRUE(c.Send(std::string(1, ch)));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "19");
  ASSERT_TRUE(c.SendRequest("GET", "/healthz"));
  auto after = c.ReadResponse();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, "ok GET /healthz?");
}

TEST_F(ServerTest, BodiesUpToTheLimitAreRead) {
  Start();
  // Read from default options, the same ones Start uses here, so the cases follow the default if
  // it changes.
  const std::size_t limit = ServerOptions{}.bodyLimit;
  // For n = 5 this gives "2", "aa", "3", "bbb" and the closing "0". Each chunk is well below the
  // limit, so only a running total can refuse the body that is one byte over.
  auto chunkedBody = [](std::size_t n) {
    // Two chunks: a body's limit counts every chunk.
    const std::size_t first = n / 2;
    return fmt::format("{:x}\r\n{}\r\n{:x}\r\n{}\r\n0\r\n\r\n", first, std::string(first, 'a'), n - first,
                       std::string(n - first, 'b'));
  };
  const std::string head = "POST /echo HTTP/1.1\r\nHost: x\r\n";
  const struct {
    std::string name;
    std::string bytes;
    int status;
    std::string body;
  } cases[] = {
      {"Content-Length at the limit", head + fmt::format("Content-Length: {}\r\n\r\n", limit) + std::string(limit, 'a'),
       200, std::to_string(limit)},
      // Refused on the header alone: the body is never sent.
      {"Content-Length one over", head + fmt::format("Content-Length: {}\r\n\r\n", limit + 1), 413,
       "413 Request Entity Too Large"},
      {"chunks at the limit", head + "Transfer-Encoding: chunked\r\n\r\n" + chunkedBody(limit), 200,
       std::to_string(limit)},
      {"chunks one over", head + "Transfer-Encoding: chunked\r\n\r\n" + chunkedBody(limit + 1), 413,
       "413 Request Entity Too Large"},
  };
  for (const auto& c : cases) {
    HttpConnection conn(port_);
    (void)conn.Send(c.bytes);
    auto r = conn.ReadResponse();
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(r->body, c.body) << c.name;
  }
}

TEST_F(ServerTest, SlowAndIdleClientsAreClosedAtTheirLimits) {
  ServerOptions opts;
  // Covers the silent client and the one with half a request line; the idle limit below covers the
  // client that has already had an answer.
  opts.headerTimeout = 300ms;
  opts.idleTimeout = 600ms;
  Start(opts);
  HttpConnection silent(port_);
  HttpConnection half(port_);
  ASSERT_TRUE(half.Send("GET /heal"));
  HttpConnection idle(port_);
  ASSERT_TRUE(idle.SendRequest("GET", "/healthz"));
  // The answer must be read first, so that the connection is between requests, waiting for the
  // next.
  ASSERT_TRUE(idle.ReadResponse());
  EXPECT_TRUE(silent.PeerClosed(10s));
  EXPECT_TRUE(half.PeerClosed(10s));
  EXPECT_TRUE(idle.PeerClosed(10s));
}

// Many connections that send nothing or half a request line hold no thread
// and delay no one: a normal client is served throughout, and the slow ones
// are closed at the header time limit. (The full-size run with 2,000
// connections against the binary is tests/load/slow_clients.py.)
TEST_F(ServerTest, ConcurrentRequestsWhileManySlowClientsHoldConnections) {
  ServerOptions opts;
  opts.headerTimeout = 1s;
  Start(opts);
  std::vector<std::unique_ptr<HttpConnection>> slow;
  for (int i = 0; i < 200; ++i) {
    slow.push_back(std::make_unique<HttpConnection>(port_));
    ASSERT_TRUE(slow.back()->Connected());
    // Odd connections send half a request line and even ones send nothing, 100 of each.
    if (i % 2 == 1) {
      ASSERT_TRUE(slow.back()->Send("GET /healthz HT"));
    }
  }
  HttpConnection normal(port_);
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(normal.SendRequest("GET", "/healthz"));
    auto r = normal.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  // 20 seconds is only an upper bound for a slow machine; the limit under test is one second.
  for (auto& c : slow) EXPECT_TRUE(c->PeerClosed(20s));
  auto r = SendHttpRequest(port_, "GET", "/healthz");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST_F(ServerTest, KeepAliveServesManyRequestsOnOneConnection) {
  Start();
  HttpConnection c(port_);
  for (int i = 0; i < 20; ++i) {
    // The number in the query makes each answer different, so a repeated or misplaced one is
    // noticed.
    ASSERT_TRUE(c.SendRequest("GET", "/healthz?i=" + std::to_string(i)));
    auto r = c.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "ok GET /healthz?i=" + std::to_string(i));
  }
}

// Blocking handlers may run on I/O threads, but never on the last free one:
// with every blocking handler stuck, health answers come all the same,
// whatever the number of I/O threads.
class BlockingRouteTest : public ServerTest, public ::testing::WithParamInterface<int> {};

TEST_P(BlockingRouteTest, ConcurrentBlockingHandlersNeverDelayOtherRoutes) {
  ServerOptions opts;
  // The parameter is the number of I/O threads, at most 3, so the four stuck requests below
  // outnumber them in each run.
  opts.ioThreads = GetParam();
  Start(opts);
  std::vector<std::unique_ptr<HttpConnection>> slow;
  for (int i = 0; i < 4; ++i) {
    slow.push_back(std::make_unique<HttpConnection>(port_));
    ASSERT_TRUE(slow.back()->SendRequest("GET", "/slow"));
  }
  // All four handlers must be inside before the health requests start; otherwise those could pass
  // simply because nothing was blocked yet.
  ASSERT_TRUE(gate_.WaitEntered(4));
  for (int i = 0; i < 5; ++i) {
    auto r = SendHttpRequest(port_, "GET", "/healthz");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  gate_.Open();
  for (auto& c : slow) {
    auto r = c->ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "slow done");
  }
}

// The same for bodies whose producer is slow after the answer has begun.
TEST_P(BlockingRouteTest, ConcurrentSlowBodyProducersNeverDelayOtherRoutes) {
  ServerOptions opts;
  opts.ioThreads = GetParam();
  Start(opts);
  std::vector<std::unique_ptr<HttpConnection>> slow;
  for (int i = 0; i < 4; ++i) {
    slow.push_back(std::make_unique<HttpConnection>(port_));
    ASSERT_TRUE(slow.back()->SendRequest("GET", "/stream-gated"));
  }
  // The handler of this route returns at once; it is the source that enters the gate, once per
  // answer. Four arrivals therefore mean four producers stuck at their second piece.
  ASSERT_TRUE(gate_.WaitEntered(4));
  for (int i = 0; i < 5; ++i) {
    auto r = SendHttpRequest(port_, "GET", "/healthz");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  gate_.Open();
  for (auto& c : slow) {
    auto r = c->ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, expectedLines(3));
  }
}

// With 1, the only I/O thread is also the last free one, so no blocking work may run on it at all.
INSTANTIATE_TEST_SUITE_P(IoThreads, BlockingRouteTest, ::testing::Values(1, 2, 3));

TEST_F(ServerTest, ShutdownWaitsForRequestsInProgressAndClosesIdleOnes) {
  Start();
  HttpConnection idle(port_);
  ASSERT_TRUE(idle.SendRequest("GET", "/healthz"));
  ASSERT_TRUE(idle.ReadResponse());
  HttpConnection busy(port_);
  ASSERT_TRUE(busy.SendRequest("GET", "/slow"));
  // Shutdown must find this request already in its handler, or it would not count as in progress.
  ASSERT_TRUE(gate_.WaitEntered(1));

  // Run on another thread because it blocks until the busy request is done, and that needs the
  // gate this test opens later.
  auto done = std::async(std::launch::async, [this] { return server_->Shutdown(10s); });
  EXPECT_TRUE(idle.PeerClosed(5s));
  EXPECT_EQ(done.wait_for(200ms), std::future_status::timeout) << "must wait for the slow request";
  gate_.Open();
  auto r = busy.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "slow done");
  // The request did not ask for a close; the server announces it because it is shutting down.
  EXPECT_EQ(r->Header("Connection"), "close");
  EXPECT_TRUE(done.get().ok());
  // New connections are refused once shut down.
  EXPECT_FALSE(SendHttpRequest(port_, "GET", "/healthz", {}, 1s));
}

TEST_F(ServerTest, ShutdownGivesUpAtTheDeadline) {
  Start();
  HttpConnection busy(port_);
  ASSERT_TRUE(busy.SendRequest("GET", "/slow"));
  ASSERT_TRUE(gate_.WaitEntered(1));
  // The gate is still shut, so the request cannot finish within 100 ms and the deadline must be
  // reported.
  Status st = server_->Shutdown(100ms);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(kDeadlineExceeded));
  gate_.Open();
  // The request still completes after the deadline passed.
  auto r = busy.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "slow done");
  // Shutdown may be called again after giving up, and succeeds now that the request has ended.
  EXPECT_TRUE(server_->Shutdown(5s).ok());
}

// Shutdown while many clients are in the middle of blocking requests and
// others keep connecting: every request either gets its whole answer or
// finds the connection closed, and Shutdown returns once they are done.
TEST_F(ServerTest, ConcurrentRequestsDuringShutdown) {
  constexpr int kSlow = 8;
  ServerOptions opts;
  // One worker for each slow request, so that all eight can be held in the handler at the same
  // time.
  opts.workerThreads = kSlow;
  Start(opts);
  std::vector<std::unique_ptr<HttpConnection>> slow;
  for (int i = 0; i < kSlow; ++i) {
    slow.push_back(std::make_unique<HttpConnection>(port_));
    ASSERT_TRUE(slow.back()->SendRequest("GET", "/slow"));
  }
  ASSERT_TRUE(gate_.WaitEntered(kSlow));
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 3; ++t) {
    clients.emplace_back([&] {
      // stop is set only after Shutdown has returned, so these clients keep connecting before,
      // during and after it.
      while (!stop) {
        HttpConnection c(port_);
        if (!c.Connected() || !c.SendRequest("GET", "/healthz")) continue;
        auto r = c.ReadResponse(5s);
        // Refused or closed is fine once shutting down; a wrong answer is not.
        if (r && (r->status != 200 || r->body != "ok GET /healthz?")) ++wrong;
      }
    });
  }
  auto done = std::async(std::launch::async, [this] { return server_->Shutdown(10s); });
  // Gives Shutdown time to begin while the eight requests are still held.
  std::this_thread::sleep_for(50ms);
  gate_.Open();
  for (auto& c : slow) {
    auto r = c->ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "slow done");
  }
  EXPECT_TRUE(done.get().ok());
  // Must precede the joins, since the client loops have no other way to end.
  stop = true;
  for (auto& t : clients) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(ServerListenTest, AddressInUseIsReportedAtOnce) {
  auto mux = std::make_shared<ServeMux>();
  ServerOptions a;
  a.address = "127.0.0.1";
  a.port = "0";
  HttpServer first(a, mux);
  auto serving = std::async(std::launch::async, [&] { return first.ListenAndServe(); });
  for (int i = 0; i < 500 && first.BoundPort() == 0; ++i) std::this_thread::sleep_for(10ms);
  // The copy takes the port the first server was really given, as "0" would just pick another free
  // one.
  ServerOptions b = a;
  b.port = std::to_string(first.BoundPort());
  HttpServer second(b, mux);
  // Called on the test's own thread, which works only because the failure comes back at once; a
  // successful call would block.
  Status st = second.ListenAndServe();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "listen tcp 127.0.0.1:" + b.port + ": bind: address already in use");
  ServerOptions c = a;
  // Ports end at 65535, so this one is refused as invalid, with a different message from the bind
  // failure above.
  c.port = "70000";
  EXPECT_EQ(HttpServer(c, mux).ListenAndServe().error().Message(), "listen tcp: address 127.0.0.1:70000: invalid port");
  EXPECT_TRUE(first.Shutdown(1s).ok());
  EXPECT_TRUE(serving.get().error().Is(kServerClosed));
}

}  // namespace
}  // namespace mirebeck::http
