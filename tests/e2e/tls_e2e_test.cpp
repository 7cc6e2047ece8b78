// The exporter with a web configuration file, against curl and openssl
// (certificates made at test time): HTTPS scrapes with basic
// authentication and the configured headers, handshakes that must fail,
// plain HTTP to the TLS port, a file changed while the exporter runs, starts
// refused for a bad file, the shipped example under promtool, and hostile
// clients that leave nothing behind.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/bcrypt.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/running_exporter.h"
#include "support/test_certs.h"
#include "support/tls_client.h"

namespace mirebeck::testing {
namespace {

using namespace std::chrono_literals;

// Each open descriptor of a process is an entry in its /proc fd directory. Names starting with a
// dot are skipped, which leaves out "." and "..". The result is 0 if the directory cannot be
// opened.
int OpenDescriptors(pid_t pid) {
  int n = 0;
  if (DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

// Certificates and the password hash are made once and shared by the tests of the suite.
// Configurations are written into the certificate directory, so a plain name such as server.crt in
// them refers to the file beside them. A test that changes its file while the exporter runs uses a
// file name of its own.
class TlsE2eTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certs_ = std::make_unique<TestCertificates>();
    // Without certificates the hash stays null. That is enough because SetUp then skips each test
    // before Alice() can dereference it.
    if (certs_->Ok()) hash_ = std::make_unique<std::string>(BcryptHash("wonderland", 5));
  }
  static void TearDownTestSuite() {
    certs_.reset();
    hash_.reset();
  }
  void SetUp() override {
    if (!certs_->Ok()) GTEST_SKIP() << certs_->Error();
    curl_ = FindProgram("curl");
    if (curl_.empty()) GTEST_SKIP() << "curl is not installed (scripts/bootstrap.sh installs it)";
  }

  // Replaces the web configuration (through a rename) and returns its path.
  static std::string WriteConfig(const std::string& text, const std::string& name = "web.yml") {
    const std::string path = certs_->Path(name);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file. The rename after it therefore puts a complete file in place, and a running exporter
    // reads either the old text or the new one, not a half-written mix.
    std::ofstream(path + ".tmp") << text;
    EXPECT_EQ(::rename((path + ".tmp").c_str(), path.c_str()), 0);
    return path;
  }
  // Writes exactly three lines. The line numbers in the expected error messages below count on
  // that, so an added line here shifts them. Tests that pass only another certificate, such as
  // server2.crt or expired.crt, pair it with the same server.key.
  static std::string Tls(const std::string& cert = "server.crt", const std::string& key = "server.key") {
    return "tls_server_config:\n  cert_file: " + cert + "\n  key_file: " + key + "\n";
  }
  static std::string Alice() { return "basic_auth_users:\n  alice: " + *hash_ + "\n"; }

  static TlsClientOptions Trusting() { return {.caFile = certs_->Path("ca.crt")}; }

  // curl against the exporter, answer headers included (-i); its exit status is in status.
  Finished Curl(unsigned short port, std::vector<std::string> args, const std::string& path = "/metrics",
                const std::string& scheme = "https") {
    // -sS hides the progress display but keeps error messages, which tests print on failure.
    // --max-time ends a transfer that hangs after 20 seconds. There is no --fail, so an HTTP error
    // answer such as 401 still gives exit status 0 and has to be recognised from the status line.
    std::vector<std::string> argv{curl_, "-sS", "-i", "--max-time", "20"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(scheme + "://127.0.0.1:" + std::to_string(port) + path);
    return RunToEnd(std::move(argv));
  }
  std::vector<std::string> Ca(const std::string& ca = "ca.crt") { return {"--cacert", certs_->Path(ca)}; }

  static std::unique_ptr<TestCertificates> certs_;
  static std::unique_ptr<std::string> hash_;
  std::string curl_;
};

std::unique_ptr<TestCertificates> TlsE2eTest::certs_;
std::unique_ptr<std::string> TlsE2eTest::hash_;

TEST_F(TlsE2eTest, ScrapesOverHttpsWithBasicAuthAndTheConfiguredHeaders) {
  const std::string config = WriteConfig(Tls() + Alice() +
                                         "http_server_config:\n  headers:\n"
                                         "    Strict-Transport-Security: max-age=31536000\n");
  // The health check goes through the same TLS and authentication as a scrape, so it needs the CA
  // and the credentials of alice.
  RunningExporter exporter({.args = {"--web.config.file=" + config},
                            .tls = Trusting(),
                            .authorization = BasicAuthorization("alice", "wonderland")});
  ASSERT_TRUE(exporter.Healthy()) << exporter.Diagnostics();
  const std::string port = std::to_string(exporter.Port());
  EXPECT_NE(exporter.Stdout().find("Listening and serving mirebeck on [https://127.0.0.1:" + port + "]\n"),
            std::string::npos)
      << exporter.Stdout().substr(0, 2000);

  auto alice = Ca();
  alice.insert(alice.end(), {"-u", "alice:wonderland"});
  Finished ok = Curl(exporter.Port(), alice);
  ASSERT_EQ(ok.status, 0) << ok.err;
  EXPECT_TRUE(ok.out.starts_with("HTTP/1.1 200 OK\r\n")) << ok.out.substr(0, 300);
  EXPECT_NE(ok.out.find("\r\nStrict-Transport-Security: max-age=31536000\r\n"), std::string::npos);
  // The newline in front and the space behind pin this to a sample line. The HELP and TYPE lines,
  // where the name follows a word and a space, do not match.
  EXPECT_NE(ok.out.find("\nnode_filefd_maximum "), std::string::npos);

  // curl now asks for a compressed answer and unpacks it itself. The header still shows gzip while
  // the body can be searched as plain text.
  alice.push_back("--compressed");
  Finished gzip = Curl(exporter.Port(), alice);
  ASSERT_EQ(gzip.status, 0) << gzip.err;
  EXPECT_NE(gzip.out.find("\r\nContent-Encoding: gzip\r\n"), std::string::npos) << gzip.out.substr(0, 400);
  EXPECT_NE(gzip.out.find("\nnode_filefd_maximum "), std::string::npos);

  // Without credentials, with wrong ones, with bytes that are not UTF-8,
  // on every route.
  for (const char* path : {"/metrics", "/healthz", "/", "/favicon.ico"}) {
    // The second entry has the right user and a password that differs only in the case of its
    // first letter.
    for (const std::vector<std::string>& who :
         {std::vector<std::string>{}, {"-u", "alice:Wonderland"}, {"-u", "\xff\xfe:\xc3\x28"}}) {
      auto args = Ca();
      args.insert(args.end(), who.begin(), who.end());
      Finished denied = Curl(exporter.Port(), args, path);
      ASSERT_EQ(denied.status, 0) << denied.err;
      EXPECT_TRUE(denied.out.starts_with("HTTP/1.1 401 Unauthorized\r\n")) << path << "\n" << denied.out;
      EXPECT_NE(denied.out.find("\r\nWWW-Authenticate: Basic realm=\"mirebeck\"\r\n"), std::string::npos);
      // The blank line followed by this text at the very end means that the body is exactly
      // "Unauthorized" and a newline.
      EXPECT_TRUE(denied.out.ends_with("\r\n\r\nUnauthorized\n")) << denied.out;
    }
  }

  // Plain HTTP to the TLS port.
  Finished plain = Curl(exporter.Port(), {}, "/metrics", "http");
  EXPECT_TRUE(plain.out.starts_with("HTTP/1.1 400 Bad Request\r\n")) << plain.out << plain.err;
  EXPECT_TRUE(plain.out.ends_with("\r\n\r\nClient sent an HTTP request to an HTTPS server.\n")) << plain.out;

  // A 100 KB Authorization field is refused by the header limit.
  auto huge = Ca();
  // The field is about 102,400 bytes long, which still fits below the 128 KiB that Linux allows
  // for one program argument with 4 KiB pages. A much larger value would stop curl from starting
  // instead of testing the server.
  huge.insert(huge.end(), {"-H", "Authorization: Basic " + std::string(100 * 1024, 'A')});
  Finished tooLarge = Curl(exporter.Port(), huge);
  EXPECT_TRUE(tooLarge.out.starts_with("HTTP/1.1 431 ")) << tooLarge.out.substr(0, 300) << tooLarge.err;
}

TEST_F(TlsE2eTest, HandshakesFailForAWrongCaAnOldVersionAndAMissingClientCertificate) {
  const std::string config = WriteConfig(Tls() +
                                         "  client_auth_type: RequireAndVerifyClientCert\n"
                                         "  client_ca_file: ca.crt\n"
                                         "  min_version: TLS13\n");
  // The configuration demands a client certificate on every connection, so the health check has to
  // present one too, or the exporter would never count as healthy.
  TlsClientOptions client = Trusting();
  client.certFile = certs_->Path("client.crt");
  client.keyFile = certs_->Path("client.key");
  RunningExporter exporter({.args = {"--web.config.file=" + config}, .tls = client});
  ASSERT_TRUE(exporter.Healthy()) << exporter.Diagnostics();
  const std::vector<std::string> cert{"--cert", certs_->Path("client.crt"), "--key", certs_->Path("client.key")};
  // Takes the first list by value and returns the extended copy, so cert and the other argument
  // lists can be reused between cases.
  auto with = [&](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // The control case: the same CA and client certificate succeed here, so a failure below comes
  // from the one thing that case changes.
  Finished ok = Curl(exporter.Port(), with(Ca(), cert), "/healthz");
  ASSERT_EQ(ok.status, 0) << ok.err;
  EXPECT_TRUE(ok.out.starts_with("HTTP/1.1 200 OK\r\n")) << ok.out;

  struct Case {
    std::string name;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {"a CA that did not sign the server", with(Ca("other-ca.crt"), cert)},
      {"TLS 1.2, below min_version", with(with(Ca(), cert), {"--tls-max", "1.2"})},
      {"no client certificate", Ca()},
      {"a client certificate of another CA",
       with(Ca(), {"--cert", certs_->Path("other-server.crt"), "--key", certs_->Path("other-server.key")})},
  };
  for (const Case& c : cases) {
    Finished r = Curl(exporter.Port(), c.args, "/healthz");
    EXPECT_NE(r.status, 0) << c.name << "\n" << r.out;
    // In TLS 1.3 a client can finish its side of the handshake before the server rejects its
    // certificate, so the error may show up only while curl waits for the answer. Looking for a
    // missing status line covers that as well as an early failure.
    EXPECT_EQ(r.out.find("HTTP/1.1"), std::string::npos) << c.name << "\n" << r.out;
  }
}

TEST_F(TlsE2eTest, AnExpiredServerCertificateFailsTheHandshake) {
  const std::string config = WriteConfig(Tls("expired.crt"), "expired.yml");
  // The health check gets default options, with no CA file set, because the expired certificate
  // must not keep the exporter from counting as healthy. Rejecting it is left to curl below.
  RunningExporter exporter({.args = {"--web.config.file=" + config}, .tls = TlsClientOptions{}});
  ASSERT_TRUE(exporter.Healthy()) << exporter.Diagnostics();
  Finished r = Curl(exporter.Port(), Ca(), "/healthz");
  // 60 is curl's exit status for a server certificate that fails verification. The message is
  // checked as well, since an unknown CA would give the same status.
  EXPECT_EQ(r.status, 60) << r.out << r.err;
  EXPECT_NE(r.err.find("certificate has expired"), std::string::npos) << r.err;
}

TEST_F(TlsE2eTest, ChangesOfTheFileTakeEffectWithoutARestart) {
  const std::string config = WriteConfig(Tls() + Alice(), "reload.yml");
  RunningExporter exporter({.args = {"--web.config.file=" + config},
                            .tls = Trusting(),
                            .authorization = BasicAuthorization("alice", "wonderland")});
  ASSERT_TRUE(exporter.Healthy()) << exporter.Diagnostics();
  // This connection stays open across the change below, to show later what happens to clients that
  // connected earlier.
  TlsClient before(exporter.Port(), Trusting());
  ASSERT_TRUE(before.Connected()) << before.Error();
  EXPECT_EQ(before.PeerSerial(), "01");
  auto bob = Ca();
  bob.insert(bob.end(), {"-u", "bob:builder"});
  // bob must be refused before the change, or his later success would prove nothing.
  EXPECT_TRUE(Curl(exporter.Port(), bob, "/healthz").out.starts_with("HTTP/1.1 401 "));

  // A renewed certificate and a new user in place of the old one.
  WriteConfig(Tls("server2.crt") + "basic_auth_users:\n  bob: " + BcryptHash("builder", 5) + "\n", "reload.yml");
  // The test cannot know when the exporter picks up the new file, so it tries for up to 10 seconds
  // and stops at the first success.
  const auto until = std::chrono::steady_clock::now() + 10s;
  Finished r;
  while (std::chrono::steady_clock::now() < until) {
    r = Curl(exporter.Port(), bob, "/healthz");
    if (r.out.starts_with("HTTP/1.1 200 ")) break;
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_TRUE(r.out.starts_with("HTTP/1.1 200 ")) << r.out << exporter.Diagnostics();
  // A certificate is presented during the handshake, so seeing the renewed one takes a new
  // connection. Serial 01 belongs to server.crt and 02 to server2.crt.
  TlsClient after(exporter.Port(), Trusting());
  ASSERT_TRUE(after.Connected()) << after.Error();
  EXPECT_EQ(after.PeerSerial(), "02");
  // The old connection keeps its TLS session, yet its request is checked against the new user
  // list: alice is gone from it, so her correct password gets 401.
  auto removed = before.Request("GET", "/healthz", {{"Authorization", BasicAuthorization("alice", "wonderland")}});
  ASSERT_TRUE(removed) << before.Error();
  EXPECT_EQ(removed->status, 401) << "a removed user, on a connection opened before";

  // A broken change keeps what is in force, and is logged once.
  WriteConfig(Tls("server.crt") + "basic_auth_users:\n  bob: " + BcryptHash("builder", 5) + "\nextra: 1\n",
              "reload.yml");
  // Six rounds of 400 ms keep the broken file in place for at least 2.4 seconds while bob must be
  // served each time. This also leaves time for a repeated log message to appear.
  for (int i = 0; i < 6; ++i) {
    std::this_thread::sleep_for(400ms);
    EXPECT_TRUE(Curl(exporter.Port(), bob, "/healthz").out.starts_with("HTTP/1.1 200 "));
  }
  TlsClient broken(exporter.Port(), Trusting());
  ASSERT_TRUE(broken.Connected()) << broken.Error();
  // The broken file names server.crt, whose serial is 01. Still seeing 02 shows that no part of
  // the rejected file was taken over, not even its valid TLS section.
  EXPECT_EQ(broken.PeerSerial(), "02");
  const std::string log = exporter.Log();
  const std::string failure = "Failed to reload web config, keeping the one in force: web config file " + config +
                              ": line 6: web configuration: unknown key \"extra\"";
  const std::size_t first = log.find(failure);
  EXPECT_NE(first, std::string::npos) << log;
  // Searches on from just behind the first message, so a second reload failure of whatever wording
  // after the colon is found. If there was no first message, first + 1 wraps to 0 and the whole
  // log is searched.
  EXPECT_EQ(log.find("Failed to reload web config", first + 1), std::string::npos) << log;
}

TEST_F(TlsE2eTest, AStartWithABadFileEndsWithStatus1NamingTheKeyAndTheFile) {
  const std::string dir = certs_->Dir();
  const std::string fifo = certs_->Path("web.fifo");
  // Opening a FIFO for reading normally blocks until a writer appears, and here none does. The
  // exporter has to refuse it as not a regular file rather than hang at start.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string config;  // written to bad.yml, unless it names a file itself
    std::string error;   // after "web config file <path>: "
    std::string path = {};
  };
  const std::vector<Case> cases = {
      {Tls() + "  client_auth: RequireAndVerifyClientCert\n", "line 4: tls_server_config: unknown key \"client_auth\""},
      {Tls("server.crt", "missing.key"),
       "tls_server_config.key_file: open " + dir + "/missing.key: no such file or directory"},
      {Tls("server.crt", "other-server.key"),
       "tls_server_config.key_file: the key does not match the certificate of cert_file (key values mismatch)"},
      {Tls() + "  client_auth_type: VerifyClientCert\n",
       "line 4: tls_server_config.client_auth_type: unknown value \"VerifyClientCert\" (one of NoClientCert, "
       "RequestClientCert, RequireAnyClientCert, VerifyClientCertIfGiven, RequireAndVerifyClientCert)"},
      {Tls() + "  cipher_suites: [TLS_ECDHE_RSA_WITH_RC4_128_SHA]\n",
       "tls_server_config.cipher_suites: unknown cipher suite \"TLS_ECDHE_RSA_WITH_RC4_128_SHA\""},
      {Tls() + "  client_auth_type: RequireAndVerifyClientCert\n",
       "line 2: tls_server_config.client_ca_file: client_auth_type RequireAndVerifyClientCert needs a client CA "
       "(client_ca_file or client_ca)"},
      {"basic_auth_users:\n  \"ali:ce\": " + *hash_ + "\n",
       "line 2: basic_auth_users: user name \"ali:ce\" holds a colon, which basic authentication cannot carry"},
      {"", "open " + fifo + ": not a regular file", fifo},
      {std::string(2 << 20, '#'), "read " + dir + "/bad.yml: file larger than 1048576 bytes"},
      {"", "open " + dir + "/none.yml: no such file or directory", dir + "/none.yml"},
  };
  for (const Case& c : cases) {
    // A case with a path uses it as it stands and leaves config unused. The other cases overwrite
    // the same bad.yml in turn.
    const std::string path = c.path.empty() ? WriteConfig(c.config, "bad.yml") : c.path;
    TempDir work;
    const std::string cfg = work.WriteFile("mirebeck.yaml", "address: 127.0.0.1\nport: " + std::to_string(FreePort()) +
                                                                "\nlog:\n  log_path: " + work.Join("m.log") + "\n");
    // The exporter is expected to end by itself. The 30 second limit is for a start that wrongly
    // succeeds or blocks.
    Finished r = RunToEnd({ExporterBinary(), "-c", cfg, "--web.config.file=" + path}, 30s);
    EXPECT_EQ(r.status, 1) << path;
    // The message must be the last thing on standard error and must start a line of its own.
    EXPECT_TRUE(r.err.ends_with("\nweb config file " + path + ": " + c.error + "\n")) << r.err;
    EXPECT_EQ(r.out.find("Listening and serving"), std::string::npos) << r.out.substr(0, 500);
  }
}

TEST_F(TlsE2eTest, PromtoolAndTheExporterAcceptTheShippedExample) {
  TempDir dir;
  // File names in a web configuration are looked up beside it, so the copied example gets its
  // certificate and key in a tls directory next to it before the exporter starts.
  ASSERT_EQ(::mkdir(dir.Join("tls").c_str(), 0700), 0);
  std::filesystem::copy_file(certs_->Path("server.crt"), dir.Join("tls/server.crt"));
  std::filesystem::copy_file(certs_->Path("server.key"), dir.Join("tls/server.key"));
  const std::string example = dir.WriteFile("web-config.yml", ReadWholeFile(SourceDir() + "/packaging/web-config.yml"));
  const std::string promtool = FindProgram("promtool");
  if (!promtool.empty()) {
    Finished check = RunToEnd({promtool, "check", "web-config", example});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    // The word is looked for in both streams together, so the test does not depend on which one
    // promtool writes to.
    EXPECT_NE((check.out + check.err).find("SUCCESS"), std::string::npos) << check.out << check.err;
  }
  RunningExporter exporter({.args = {"--web.config.file=" + example}, .tls = Trusting()});
  ASSERT_TRUE(exporter.Healthy()) << exporter.Diagnostics();
  Finished r = Curl(exporter.Port(), Ca(), "/healthz");
  EXPECT_NE(r.out.find("\r\nX-Frame-Options: deny\r\n"), std::string::npos) << r.out;
  // The skip comes last on purpose: without promtool the exporter's half of the test has still
  // run, and the skip reports that the other half did not.
  if (promtool.empty()) GTEST_SKIP() << "promtool is not installed (Debian package prometheus)";
}

TEST_F(TlsE2eTest, HostileClientsLeaveNoDescriptorBehind) {
  const std::string config = WriteConfig(Tls() + Alice(), "hostile.yml");
  RunningExporter exporter({.args = {"--web.config.file=" + config},
                            .tls = Trusting(),
                            .authorization = BasicAuthorization("alice", "wonderland")});
  ASSERT_TRUE(exporter.Healthy()) << exporter.Diagnostics();
  // Gives connections left from the health check time to close. Counting them in the baseline
  // would let the same number of leaked descriptors pass unnoticed.
  std::this_thread::sleep_for(300ms);
  const int baseline = OpenDescriptors(exporter.Pid());
  // The binary entries give their length because they contain zero bytes, at which a string built
  // from the pointer alone would end. A changed entry needs its length adjusted.
  const std::vector<std::string> openings = {
      std::string("\x16\x03\x01\x00\x05garbage", 12),                   // a handshake record of garbage
      std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11),  // half a client hello, then gone
      "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n",                       // plain HTTP
      std::string("\x80\x2b\x01\x00\x02", 5),                           // an SSLv2 hello
  };
  // 25 rounds of 4 openings make 100 connections. Each one ends when c goes out of scope, without
  // waiting for an answer, so even one kind that leaked would add 25 descriptors.
  for (int round = 0; round < 25; ++round) {
    for (const std::string& bytes : openings) {
      HttpConnection c(exporter.Port());
      ASSERT_TRUE(c.Connected());
      (void)c.Send(bytes);
    }
  }
  // Shows that the exporter still serves a proper client after all that. The client remains
  // connected during the count, which is the one descriptor allowed above the baseline.
  TlsClient client(exporter.Port(), Trusting());
  ASSERT_TRUE(client.Connected()) << client.Error();
  auto r = client.Request("GET", "/healthz", {{"Authorization", BasicAuthorization("alice", "wonderland")}});
  ASSERT_TRUE(r) << client.Error();
  EXPECT_EQ(r->status, 200);
  // The exporter closes its ends in its own time, so the count is repeated for up to 5 seconds
  // before it is judged.
  const auto until = std::chrono::steady_clock::now() + 5s;
  int now = OpenDescriptors(exporter.Pid());
  while (now > baseline + 1 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(100ms);
    now = OpenDescriptors(exporter.Pid());
  }
  EXPECT_LE(now, baseline + 1) << "one for the client still connected";
}

}  // namespace
}  // namespace mirebeck::testing
