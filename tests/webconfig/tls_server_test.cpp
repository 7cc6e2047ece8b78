// The HTTP server under a web configuration, over a loopback port: TLS
// handshakes that pass and fail, plain HTTP to the TLS port, connections
// that never finish their handshake, basic authentication on every route,
// the configured headers, and changes of the file while connections stay
// open.
#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <memory>
#include <thread>

#include "http/server.h"
#include "support/bcrypt.h"
#include "support/http_client.h"
#include "support/test_certs.h"
#include "support/tls_client.h"
#include "webconfig/source.h"

namespace mirebeck::webconfig {
namespace {

using namespace std::chrono_literals;
using testing::BasicAuthorization;
using testing::BcryptHash;
using testing::HttpConnection;
using testing::TestCertificates;
using testing::TlsClient;
using testing::TlsClientOptions;

// A body made in pieces on a worker, as the metrics are.
class Lines final : public prom::BodyProducer {
 public:
  Result<Progress> Next(std::vector<prom::ByteSlice>& piece) override {
    piece.emplace_back("line " + std::to_string(next_) + "\n");
    return ++next_ == 40 ? Progress::Complete : Progress::More;
  }

 private:
  // Number of the next line and so the count of lines already made. It is never reset: a body
  // needs its own object, which the /metrics handler creates for each request.
  int next_ = 0;
};

// Fixture that runs a real server on a thread of its own. Start() writes the configuration and
// waits for the port, a test may call WriteConfig() again while the server runs, and TearDown()
// stops it.
class TlsServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certs_ = std::make_unique<TestCertificates>();
    // Without certificates the hashes stay null. SetUp() then skips each test, so Users(), which
    // dereferences them, is not reached. bcrypt is slow by design, so each password is hashed once
    // per suite.
    if (certs_->Ok()) {
      aliceHash_ = std::make_unique<std::string>(BcryptHash("wonderland"));
      bobHash_ = std::make_unique<std::string>(BcryptHash("builder"));
    }
  }
  static void TearDownTestSuite() {
    certs_.reset();
    aliceHash_.reset();
    bobHash_.reset();
  }
  void SetUp() override {
    if (!certs_->Ok()) GTEST_SKIP() << certs_->Error();
  }
  void TearDown() override {
    // TearDown() also runs after a skipped or failed start, when there is no server to stop.
    // Otherwise Shutdown() comes first, because get() waits until ListenAndServe() has returned.
    if (server_) {
      (void)server_->Shutdown(5s);
      (void)serving_.get();
    }
  }

  // Replaces web.yml by a rename, so a server checking it at the same moment reads either the old
  // text or the new one, whole. The temporary name is fixed, so two threads must not call this at
  // once.
  std::string WriteConfig(const std::string& text) {
    const std::string path = certs_->Path("web.yml");
    std::ofstream(path + ".tmp") << text;
    // EXPECT and not ASSERT, since ASSERT returns without a value and cannot be used in a function
    // that returns a string.
    EXPECT_EQ(::rename((path + ".tmp").c_str(), path.c_str()), 0);
    return path;
  }

  // Extra lines need two spaces of indent and a final newline, so that they stay in the TLS
  // section and another section can follow.
  static std::string Tls(const std::string& extra = "") {
    return "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n" + extra;
  }
  // Gives the whole section with its heading, so it may be appended only once to a configuration.
  static std::string Users(bool withBob = false) {
    std::string out = "basic_auth_users:\n  alice: " + *aliceHash_ + "\n";
    if (withBob) out += "  bob: " + *bobHash_ + "\n";
    return out;
  }

  // Serves /healthz, /metrics (may block, streamed) and / under the web
  // configuration text.
  void Start(const std::string& config, http::ServerOptions opts = {}) {
    // An interval of zero lets a rewritten file take effect on the next request, without waiting
    // in the tests.
    auto src = WebConfigSource::Open(WriteConfig(config), {.checkInterval = 0s});
    ASSERT_TRUE(src.ok()) << src.error().Message();
    auto mux = std::make_shared<http::ServeMux>();
    // Registration can fail, so each route is asserted before the server starts.
    ASSERT_TRUE(
        mux->Handle("/healthz", [](const http::HttpRequest&, http::ResponseWriter& w) { (void)w.Write("ok"); }).ok());
    ASSERT_TRUE(mux->Handle(
                       "/metrics",
                       [](const http::HttpRequest&, http::ResponseWriter& w) {
                         w.Header().Set("Content-Type", "text/plain");
                         // A new producer per request, as each one counts its own lines from 0.
                         w.SetBodySource(std::make_unique<Lines>());
                       },
                       /*blocking=*/true)
                    .ok());
    ASSERT_TRUE(mux->Handle("/",
                            [](const http::HttpRequest& r, http::ResponseWriter& w) {
                              // This route also receives the paths that no other route matches, so
                              // it has to refuse them itself; /nowhere and /favicon.ico get their
                              // 404 here.
                              if (r.path != "/") return http::NotFound(w);
                              // Set on purpose to differ from the configured value, so a test can
                              // tell which of the two wins.
                              w.Header().Set("X-Frame-Options", "handler's own");
                              (void)w.Write("landing");
                            })
                    .ok());
    opts.address = "127.0.0.1";
    // Port 0 lets the system choose a free one, so runs side by side do not collide; BoundPort()
    // tells which it was.
    opts.port = "0";
    opts.security = std::move(*src);
    server_ = std::make_unique<http::HttpServer>(opts, mux);
    // ListenAndServe() blocks until shutdown, hence the separate thread. Its status is collected
    // by TearDown().
    serving_ = std::async(std::launch::async, [this] { return server_->ListenAndServe(); });
    // Waits up to 500 times 10 ms, 5 seconds in all, for the port to become nonzero.
    for (int i = 0; i < 500 && server_->BoundPort() == 0; ++i) std::this_thread::sleep_for(10ms);
    port_ = server_->BoundPort();
    ASSERT_NE(port_, 0);
  }

  // Client options that trust the test CA and present no certificate of their own; tests copy and
  // extend them.
  TlsClientOptions Trusting() const { return {.caFile = certs_->Path("ca.crt")}; }

  static std::unique_ptr<TestCertificates> certs_;
  static std::unique_ptr<std::string> aliceHash_;
  static std::unique_ptr<std::string> bobHash_;
  std::unique_ptr<http::HttpServer> server_;
  // Declared after server_ and therefore destroyed before it. The future comes from std::async, so
  // its destructor would wait for the serving thread; the server has to be shut down by then.
  std::future<Status> serving_;
  unsigned short port_ = 0;
};

std::unique_ptr<TestCertificates> TlsServerTest::certs_;
std::unique_ptr<std::string> TlsServerTest::aliceHash_;
std::unique_ptr<std::string> TlsServerTest::bobHash_;

TEST_F(TlsServerTest, ServesOverTlsAndTellsPlainHttpClientsSo) {
  Start(Tls());
  TlsClient client(port_, Trusting());
  ASSERT_TRUE(client.Connected()) << client.Error();
  // Repeated requests through one client, followed by the streamed one, show that the session
  // stays usable after an answer.
  for (int i = 0; i < 3; ++i) {
    auto r = client.Request("GET", "/healthz");
    ASSERT_TRUE(r) << client.Error();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "ok");
  }
  auto streamed = client.Request("GET", "/metrics");
  ASSERT_TRUE(streamed) << client.Error();
  // The length of the body is not known when the header is sent, so it goes out in chunks. The
  // client joins them, and the first and last lines show that nothing was cut off.
  EXPECT_EQ(streamed->Header("Transfer-Encoding"), "chunked");
  EXPECT_TRUE(streamed->body.starts_with("line 0\n") && streamed->body.ends_with("line 39\n")) << streamed->body;

  // A client that speaks plain HTTP to the TLS port has to get a readable, unencrypted answer,
  // after which the server closes the connection.
  HttpConnection plain(port_);
  ASSERT_TRUE(plain.SendRequest("GET", "/healthz"));
  auto r = plain.ReadResponse(5s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r->body, "Client sent an HTTP request to an HTTPS server.\n");
  EXPECT_TRUE(plain.PeerClosed(5s));
}

TEST_F(TlsServerTest, HandshakesFailForAnUntrustedServerOldVersionsAndRefusedClientCertificates) {
  Start(
      Tls("  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: ca.crt\n"
          "  client_allowed_sans: [scraper.example]\n  min_version: TLS13\n"));
  TlsClientOptions withCert = Trusting();
  withCert.certFile = certs_->Path("client.crt");
  withCert.keyFile = certs_->Path("client.key");
  {
    // A client that meets all the demands comes first. The failures below can then be put down to
    // what each case changes and not to the server's settings.
    TlsClient good(port_, withCert);
    ASSERT_TRUE(good.Connected()) << good.Error();
    auto r = good.Request("GET", "/healthz");
    ASSERT_TRUE(r) << good.Error();
    EXPECT_EQ(r->status, 200);
  }
  struct Case {
    std::string name;
    TlsClientOptions options;
  };
  // Each variant starts from the working options and spoils one thing. Here it is the client's
  // trust, so the client is the side that refuses.
  TlsClientOptions otherCa = withCert;
  otherCa.caFile = certs_->Path("other-ca.crt");
  TlsClientOptions old = withCert;
  old.maxVersion = TLS1_2_VERSION;
  TlsClientOptions wrongSan = withCert;
  // The new certificate is issued for stranger.example, while the server allows only
  // scraper.example.
  ASSERT_TRUE(certs_->Issue("stranger", "DNS:stranger.example"));
  wrongSan.certFile = certs_->Path("stranger.crt");
  wrongSan.keyFile = certs_->Path("stranger.key");
  TlsClientOptions foreignClient = withCert;
  // A matching certificate and key, so the client can present them; it is their issuer that the
  // server does not accept.
  foreignClient.certFile = certs_->Path("other-server.crt");
  foreignClient.keyFile = certs_->Path("other-server.key");
  const std::vector<Case> cases = {
      {"server not trusted", otherCa},       {"TLS 1.2, below the minimum", old},
      {"no client certificate", Trusting()}, {"client certificate of another CA", foreignClient},
      {"client name not allowed", wrongSan},
  };
  for (const Case& c : cases) {
    TlsClient client(port_, c.options);
    // TLS 1.3 clients learn of a refused certificate with their first read.
    const bool failed = !client.Connected() || !client.Request("GET", "/healthz");
    EXPECT_TRUE(failed) << c.name;
  }
  // The server is none the worse for it.
  TlsClient again(port_, withCert);
  ASSERT_TRUE(again.Connected()) << again.Error();
  EXPECT_TRUE(again.Request("GET", "/healthz"));
}

TEST_F(TlsServerTest, AnExpiredCertificateFailsTheHandshake) {
  // Tls() gives the same text on each call, so the position found in one copy fits the other; 10
  // is the length of "server.crt". The key stays server.key. Start() succeeds with the expired
  // certificate, and it is the client that turns it down.
  Start(Tls().replace(Tls().find("server.crt"), 10, "expired.crt"));
  TlsClient client(port_, Trusting());
  EXPECT_FALSE(client.Connected());
  EXPECT_NE(client.Error().find("certificate verify failed"), std::string::npos) << client.Error();
}

TEST_F(TlsServerTest, HandshakesThatNeverFinishAreClosedAtTheHeaderLimit) {
  http::ServerOptions opts;
  // The header limit also covers the handshake. 400 ms keeps the test short, and the 5 seconds
  // allowed further down leave room for a slow machine.
  opts.headerTimeout = 400ms;
  Start(Tls(), opts);
  // The length is given because the bytes contain nulls, at the first of which a std::string built
  // from a plain literal would end.
  const std::string helloStart("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);
  struct Case {
    std::string name;
    std::string bytes;
  };
  // The last entry gives its length for the same reason: 5 leading bytes and the 16 characters of
  // the text make 21.
  const std::vector<Case> cases = {
      {"silent", ""},
      {"half a client hello", helloStart},
      {"a handshake record of garbage", std::string("\x16\x03\x01\x00\x05garbage and more", 21)},
  };
  for (const Case& c : cases) {
    HttpConnection conn(port_);
    ASSERT_TRUE(conn.Connected());
    // The silent case only connects and sends nothing at all.
    if (!c.bytes.empty()) {
      ASSERT_TRUE(conn.Send(c.bytes));
    }
    // Closed by the 400 ms limit; nothing else would close it.
    EXPECT_TRUE(conn.PeerClosed(5s)) << c.name;
  }
  // The stalled connections must not have used up the server: a proper handshake still succeeds.
  TlsClient client(port_, Trusting());
  EXPECT_TRUE(client.Connected()) << client.Error();
}

TEST_F(TlsServerTest, EveryRouteAsksForCredentialsAndAnswersCarryTheHeaders) {
  Start(Tls() + Users() +
        "http_server_config:\n  headers:\n    Strict-Transport-Security: max-age=31536000\n"
        "    X-Frame-Options: deny\n");
  TlsClient client(port_, Trusting());
  ASSERT_TRUE(client.Connected()) << client.Error();
  const std::string alice = BasicAuthorization("alice", "wonderland");
  // The paths cover a direct handler, the streamed one, the landing page and two that do not
  // exist.
  for (const char* path : {"/healthz", "/metrics", "/", "/favicon.ico", "/nowhere"}) {
    // In order: no header at all, a wrong password, an unknown user with a password that is right
    // for alice, and a value that is not valid Basic data.
    for (const std::string& field : {std::string(), BasicAuthorization("alice", "wrong"),
                                     BasicAuthorization("mallory", "wonderland"), std::string("Basic !")}) {
      std::vector<std::pair<std::string, std::string>> headers;
      if (!field.empty()) headers.emplace_back("Authorization", field);
      auto r = client.Request("GET", path, headers);
      ASSERT_TRUE(r) << client.Error();
      // Unknown paths also answer 401 and not 404, so credentials are checked before the path can
      // show whether it exists.
      EXPECT_EQ(r->status, 401) << path << " " << field;
      EXPECT_EQ(r->Header("WWW-Authenticate"), "Basic realm=\"mirebeck\"");
      EXPECT_EQ(r->body, "Unauthorized\n");
      EXPECT_EQ(r->Header("Strict-Transport-Security"), "max-age=31536000");
    }
    // The same connection has just been refused four times; right credentials must still be
    // accepted on it.
    auto r = client.Request("GET", path, {{"Authorization", alice}});
    ASSERT_TRUE(r) << client.Error();
    EXPECT_EQ(r->status, std::string_view(path) == "/nowhere" || std::string_view(path) == "/favicon.ico" ? 404 : 200)
        << path;
    // The configured headers are expected on 401, 404 and 200 answers alike.
    EXPECT_EQ(r->Header("Strict-Transport-Security"), "max-age=31536000") << path;
    // A value set by the handler wins over the configured one. On the two 404 paths the handler
    // returns before setting it, so the configured "deny" appears.
    EXPECT_EQ(r->Header("X-Frame-Options"), std::string_view(path) == "/" ? "handler's own" : "deny") << path;
    EXPECT_FALSE(r->HasHeader("WWW-Authenticate"));
  }
}

TEST_F(TlsServerTest, ChangesReachOpenConnectionsRequestByRequestAndNewOnesWhole) {
  Start(Tls() + Users());
  TlsClient open(port_, Trusting());
  ASSERT_TRUE(open.Connected()) << open.Error();
  EXPECT_EQ(open.PeerSerial(), "01");
  const std::string bob = BasicAuthorization("bob", "builder");
  const std::string alice = BasicAuthorization("alice", "wonderland");
  // bob is not in the first configuration. The 200 further down is therefore due to the new file
  // alone, since connection and credentials are the same.
  EXPECT_EQ(open.Request("GET", "/healthz", {{"Authorization", bob}})->status, 401);

  // One write changes the certificate and the users together. The users apply to the next request
  // on the open connection, while the certificate shows only in a new handshake.
  WriteConfig(Tls().replace(Tls().find("server.crt"), 10, "server2.crt") + Users(/*withBob=*/true));
  EXPECT_EQ(open.Request("GET", "/healthz", {{"Authorization", bob}})->status, 200) << "a new user, same connection";
  TlsClient renewed(port_, Trusting());
  ASSERT_TRUE(renewed.Connected()) << renewed.Error();
  EXPECT_EQ(renewed.PeerSerial(), "02") << "a new connection gets the renewed certificate";

  WriteConfig(Tls().replace(Tls().find("server.crt"), 10, "server2.crt") + "basic_auth_users:\n  bob: " + *bobHash_ +
              "\n");
  // Removing a user also works on a connection that was opened while the user was still listed.
  EXPECT_EQ(open.Request("GET", "/healthz", {{"Authorization", alice}})->status, 401) << "a removed user";
  EXPECT_EQ(open.Request("GET", "/healthz", {{"Authorization", bob}})->status, 200);

  // The list is never closed, so this is not valid YAML. Both halves of the last good
  // configuration must survive: bob's access and serial 02.
  WriteConfig("tls_server_config: [broken\n");
  EXPECT_EQ(open.Request("GET", "/healthz", {{"Authorization", bob}})->status, 200) << "a broken file changes nothing";
  TlsClient afterBroken(port_, Trusting());
  ASSERT_TRUE(afterBroken.Connected()) << afterBroken.Error();
  EXPECT_EQ(afterBroken.PeerSerial(), "02");
}

// Four threads with three connections each make 12 handshakes. Each connection sends eight good
// requests and one bad one, 108 in all, while the file is being replaced.
TEST_F(TlsServerTest, ConcurrentTlsSessionsWithAuthenticationAndReloads) {
  Start(Tls() + Users(/*withBob=*/true));
  std::atomic<int> failures{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the threads run. The rest is
    // captured by reference, which holds because the threads are joined before the function
    // returns.
    threads.emplace_back([&, t] {
      const std::string field =
          t % 2 == 0 ? BasicAuthorization("alice", "wonderland") : BasicAuthorization("bob", "builder");
      for (int round = 0; round < 3; ++round) {
        TlsClient client(port_, Trusting());
        if (!client.Connected()) {
          ++failures;
          // A failed handshake counts once, and the requests of that round are left out.
          continue;
        }
        for (int i = 0; i < 8; ++i) {
          // Alternates between the streamed answer made on a worker and the short direct one.
          auto r = client.Request("GET", i % 2 == 0 ? "/metrics" : "/healthz", {{"Authorization", field}});
          if (!r || r->status != 200) ++failures;
        }
        // bob with a wrong password must be refused even while other threads are logging in with
        // his right one.
        auto denied = client.Request("GET", "/healthz", {{"Authorization", BasicAuthorization("bob", "x")}});
        if (!denied || denied->status != 401) ++failures;
      }
    });
  }
  // The file keeps changing underneath: the same users, a renewed certificate.
  std::thread writer([&] {
    // Even rounds name server2.crt and odd ones server.crt. Both users are in each version, so a
    // good request has no excuse to fail at any moment.
    for (int i = 0; !stop.load(); ++i) {
      WriteConfig(Tls().replace(Tls().find("server.crt"), 10, i % 2 == 0 ? "server2.crt" : "server.crt") +
                  Users(/*withBob=*/true));
      std::this_thread::sleep_for(20ms);
    }
  });
  // The clients are joined before the writer is told to stop, so reloads go on for as long as
  // requests do. The writer is joined last, before the flag it reads goes out of scope.
  for (auto& t : threads) t.join();
  stop = true;
  writer.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace mirebeck::webconfig
