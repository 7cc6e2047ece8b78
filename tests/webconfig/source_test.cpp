// The web configuration as loaded from its files: the TLS context and its
// checks, bounded and non-blocking reads, and reloading when files change.
#include "webconfig/source.h"

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <boost/asio/ssl/context.hpp>
#include <filesystem>
#include <fstream>
#include <memory>

#include "logger/service_log.h"
#include "support/bcrypt.h"
#include "support/capture_fd.h"
#include "support/test_certs.h"
#include "webconfig/tls_context.h"

namespace mirebeck::webconfig {
namespace {

using testing::BcryptHash;
using testing::TestCertificates;

// Fixture for tests that load a configuration from disk. web.yml is written into the certificate
// folder, so a configuration can name server.crt or ca.crt without a path.
class WebConfigSourceTest : public ::testing::Test {
 protected:
  // One set of files serves the whole suite, so a test that moves or replaces one of them has to
  // put it back before it ends.
  static void SetUpTestSuite() { certs_ = std::make_unique<TestCertificates>(); }
  static void TearDownTestSuite() {
    certs_.reset();
    certs_ = nullptr;
  }
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so the bodies can use the certificate
    // files without checking Ok() again.
    if (!certs_->Ok()) GTEST_SKIP() << certs_->Error();
  }

  // Writes the web configuration beside the certificates (through a rename,
  // as an editor or a deployment tool replaces a file) and returns its path.
  std::string Write(const std::string& text, const std::string& name = "web.yml") {
    const std::string path = certs_->Path(name);
    const std::string tmp = path + ".tmp";
    // The stream is a temporary that dies at the end of this statement, which flushes and closes
    // the file. The rename therefore publishes complete text, never a half-written configuration.
    std::ofstream(tmp) << text;
    EXPECT_EQ(::rename(tmp.c_str(), path.c_str()), 0);
    return path;
  }

  static std::string Tls(const std::string& cert = "server.crt", const std::string& key = "server.key") {
    return "tls_server_config:\n  cert_file: " + cert + "\n  key_file: " + key + "\n";
  }

  // Serial number of the certificate in the policy's TLS context, in decimal, or an empty text if
  // the context has none. The policy must have a TLS context. Both get0 calls return borrowed
  // pointers, so nothing is freed here.
  static std::string SerialOf(const http::SecurityPolicy& p) {
    X509* cert = SSL_CTX_get0_certificate(p.tls->native_handle());
    if (cert == nullptr) return "";
    return std::to_string(ASN1_INTEGER_get(X509_get0_serialNumber(cert)));
  }

  static std::unique_ptr<TestCertificates> certs_;
};

std::unique_ptr<TestCertificates> WebConfigSourceTest::certs_;

TEST_F(WebConfigSourceTest, RelativePathsAreTakenFromTheFilesOwnFolder) {
  // All three file names are bare. They lie beside web.yml, so the load depends on their being
  // resolved against its folder and not against the working directory.
  auto src = WebConfigSource::Open(Write(Tls() + "  client_auth_type: RequireAndVerifyClientCert\n"
                                                 "  client_ca_file: ca.crt\n"));
  ASSERT_TRUE(src.ok()) << src.error().Message();
  EXPECT_TRUE((*src)->Tls());
  auto policy = (*src)->Current();
  ASSERT_TRUE(policy->tls);
  EXPECT_EQ(SerialOf(*policy), "1");
  EXPECT_FALSE(policy->auth);

  // Users without a TLS section are a valid configuration: Tls() is false, while the policy still
  // carries an authenticator.
  auto plain = WebConfigSource::Open(Write("basic_auth_users:\n  u: " + BcryptHash("p") + "\n"));
  ASSERT_TRUE(plain.ok()) << plain.error().Message();
  EXPECT_FALSE((*plain)->Tls());
  EXPECT_TRUE((*plain)->Current()->auth);
}

TEST_F(WebConfigSourceTest, ProblemsNameTheKeyAndTheFile) {
  const std::string dir = certs_->Dir();
  // A key that needs a pass phrase is refused, never asked for.
  {
    // Makes encrypted.key, a pass-phrase-protected copy of server.key, for the check that follows
    // the table.
    BIO* in = BIO_new_file(certs_->Path("server.key").c_str(), "r");
    EVP_PKEY* key = PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr);
    BIO* out = BIO_new_file(certs_->Path("encrypted.key").c_str(), "w");
    // With no key buffer and no callback, OpenSSL takes the last argument as the null-terminated
    // pass phrase; the cast is there because that parameter is a non-const void pointer.
    ASSERT_EQ(PEM_write_bio_PrivateKey(out, key, EVP_aes_256_cbc(), nullptr, 0, nullptr, const_cast<char*>("pw")), 1);
    // Freeing the BIO flushes and closes the file, which has to happen before the loader reads it.
    BIO_free(out);
    EVP_PKEY_free(key);
    BIO_free(in);
  }
  // A blocking open of a FIFO for reading waits for a writer, and none ever comes here. A loader
  // that opened it that way would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo(certs_->Path("fifo.pem").c_str(), 0600), 0);
  // One byte over the limit: 1048577 bytes against the 1048576 that the expected message names.
  std::ofstream(certs_->Path("huge.pem")) << std::string(kMaxPemBytes + 1, '-');
  const std::string file = dir + "/web.yml";
  struct Case {
    std::string config;
    std::string error;  // after "web config file <file>: "
  };
  // Problems found while loading the named files or building the context carry only the key, while
  // a bad value caught in the text, such as client_auth_type Maybe, also carries its line.
  // TLS_AES_128_GCM_SHA256 is a real suite but a TLS 1.3 one; as the minimum defaults to TLS 1.2,
  // it would leave that version with no suite at all.
  const std::vector<Case> cases = {
      {Tls("server.crt", "nope.key"),
       "tls_server_config.key_file: open " + dir + "/nope.key: no such file or directory"},
      {Tls("server.crt", "other-server.key"),
       "tls_server_config.key_file: the key does not match the certificate of cert_file (key values mismatch)"},
      {Tls("server.key", "server.key"), "tls_server_config.cert_file: no PEM certificate found"},
      {Tls("fifo.pem"), "tls_server_config.cert_file: open " + dir + "/fifo.pem: not a regular file"},
      {Tls("huge.pem"), "tls_server_config.cert_file: read " + dir + "/huge.pem: file larger than 1048576 bytes"},
      {Tls(dir), "tls_server_config.cert_file: open " + dir + ": is a directory"},
      {Tls() + "  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: server.key\n",
       "tls_server_config.client_ca_file: no PEM certificate found"},
      {Tls() + "  cipher_suites: [TLS_RSA_WITH_3DES_EDE_CBC_SHA]\n",
       "tls_server_config.cipher_suites: unknown cipher suite \"TLS_RSA_WITH_3DES_EDE_CBC_SHA\""},
      {Tls() + "  cipher_suites: [TLS_AES_128_GCM_SHA256]\n",
       "tls_server_config.cipher_suites: no cipher suite for TLS 1.2 or below, yet min_version allows them"},
      {Tls() + "  curve_preferences: [CurveP224]\n",
       "tls_server_config.curve_preferences: unknown curve \"CurveP224\" (one of CurveP256, CurveP384, CurveP521, "
       "X25519)"},
      {"tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n  client_auth_type: Maybe\n",
       "line 4: tls_server_config.client_auth_type: unknown value \"Maybe\" (one of NoClientCert, "
       "RequestClientCert, RequireAnyClientCert, VerifyClientCertIfGiven, RequireAndVerifyClientCert)"},
  };
  for (const Case& c : cases) {
    auto src = WebConfigSource::Open(Write(c.config));
    ASSERT_FALSE(src.ok()) << c.config;
    EXPECT_EQ(src.error().Message(), "web config file " + file + ": " + c.error);
  }
  // OpenSSL's reason for a failed decryption varies between its versions.
  auto encrypted = WebConfigSource::Open(Write(Tls("server.crt", "encrypted.key")));
  ASSERT_FALSE(encrypted.ok());
  EXPECT_TRUE(encrypted.error().Message().starts_with("web config file " + file +
                                                      ": tls_server_config.key_file: no usable PEM private key: "))
      << encrypted.error().Message();
  // The file itself: missing, a FIFO, a folder, too large.
  const std::vector<std::pair<std::string, std::string>> files = {
      {dir + "/absent.yml", "open " + dir + "/absent.yml: no such file or directory"},
      {certs_->Path("fifo.pem"), "open " + dir + "/fifo.pem: not a regular file"},
      {dir, "open " + dir + ": is a directory"},
      {Write(std::string(kMaxWebConfigBytes + 1, '#'), "huge.yml"),
       "read " + dir + "/huge.yml: file larger than 1048576 bytes"},
  };
  for (const auto& [path, error] : files) {
    auto src = WebConfigSource::Open(path);
    ASSERT_FALSE(src.ok()) << path;
    EXPECT_EQ(src.error().Message(), "web config file " + path + ": " + error);
  }
}

TEST_F(WebConfigSourceTest, ChangesAreLoadedAndBadOnesKeepTheConfigurationInForce) {
  logger::InitDefaultLog();
  // Collects what is written to standard error from here until Release(), for the log counts at
  // the end.
  testing::CapturedFd err(2);
  const std::string alice = "basic_auth_users:\n  alice: " + BcryptHash("a") + "\n";
  const std::string path = Write(Tls() + alice);
  // With an interval of zero each call of Current() may look at the files again, so the steps
  // below need no sleeping between a write and its effect.
  auto src = WebConfigSource::Open(path, {.checkInterval = std::chrono::seconds(0)});
  ASSERT_TRUE(src.ok()) << src.error().Message();
  auto first = (*src)->Current();
  // This compares the policy pointers, not their contents: an unchanged file must give back the
  // very same object.
  EXPECT_EQ(first, (*src)->Current()) << "nothing changed, nothing read";

  // A renewed certificate; the users stay, and so does their cache.
  Write(Tls("server2.crt") + alice);
  auto renewed = (*src)->Current();
  ASSERT_NE(renewed, first);
  EXPECT_EQ(SerialOf(*renewed), "2");
  // Equal pointers again: the authenticator is carried over into the new policy because the users
  // did not change, although the TLS part did.
  EXPECT_EQ(renewed->auth, first->auth);

  // A new user.
  Write(Tls("server2.crt") + alice + "  bob: " + BcryptHash("b") + "\n");
  auto withBob = (*src)->Current();
  ASSERT_NE(withBob->auth, first->auth);
  EXPECT_EQ(withBob->auth->UserHashes().size(), 2u);

  // A broken file, asked about many times, is logged once and changes nothing.
  Write(Tls("server2.crt") + alice + "  carol: plain\n");
  // Five calls look at the same bad file, so a source that forgot its failure would log it five
  // times.
  for (int i = 0; i < 5; ++i) EXPECT_EQ((*src)->Current(), withBob);
  // So is a file that drops TLS.
  Write(alice);
  // This text is valid by itself, as the plain case of the first test shows; it is refused only
  // because the running configuration has TLS.
  for (int i = 0; i < 3; ++i) EXPECT_EQ((*src)->Current(), withBob);
  // A certificate replaced by its renewal on disk takes effect.
  Write(Tls() + alice);
  auto back = (*src)->Current();
  // After two refused files a good one is taken up again, with serial 1 and alice as the only
  // user.
  EXPECT_EQ(SerialOf(*back), "1");
  EXPECT_EQ(back->auth->UserHashes().size(), 1u);
  // From here web.yml stays untouched and only the certificate it names changes, so the source has
  // to watch the referenced files too. The key stays server.key, with which server2.crt was
  // already loaded above.
  ASSERT_EQ(::rename(certs_->Path("server.crt").c_str(), certs_->Path("server.crt.saved").c_str()), 0);
  std::filesystem::copy_file(certs_->Path("server2.crt"), certs_->Path("server.crt"));
  EXPECT_EQ(SerialOf(*(*src)->Current()), "2");
  // Restores the shared certificate for the other tests. Current() is not called afterwards, so
  // this change adds no reload to the log.
  ASSERT_EQ(::rename(certs_->Path("server.crt.saved").c_str(), certs_->Path("server.crt").c_str()), 0);

  const std::string log = err.Release();
  auto count = [&](std::string_view needle) {
    std::size_t n = 0;
    for (std::size_t pos = log.find(needle); pos != std::string::npos; pos = log.find(needle, pos + 1)) ++n;
    return n;
  };
  // One entry for carol's hash and one for the dropped TLS section, though the two files were
  // asked about eight times in all.
  EXPECT_EQ(count("Failed to reload web config"), 2u) << log;
  EXPECT_EQ(count("line 6: basic_auth_users.carol: not a bcrypt hash"), 1u) << log;
  EXPECT_EQ(count("TLS cannot be turned off while running"), 1u) << log;
  // The four are server2.crt, the added bob, the return to server.crt, and the certificate file
  // swapped on disk. The first load by Open() is not among them.
  EXPECT_EQ(count("Reloaded web config file " + path), 4u) << log;
}

// Checks the name table against OpenSSL itself: each translated name is set as the cipher list of
// a fresh context, and the suite that results must report the IANA name the test started from.
TEST(CipherNamesTest, OpenSslNamesAreTheSuitesOfTheirIanaNames) {
  const char* names[] = {
      "TLS_RSA_WITH_AES_128_CBC_SHA",
      "TLS_RSA_WITH_AES_256_CBC_SHA",
      "TLS_RSA_WITH_AES_128_GCM_SHA256",
      "TLS_RSA_WITH_AES_256_GCM_SHA384",
      "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA",
      "TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA",
      "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA",
      "TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA",
      "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256",
      "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384",
      "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256",
      "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384",
      "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256",
      "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256",
  };
  for (const char* iana : names) {
    auto openssl = OpenSslCipherName(iana);
    ASSERT_TRUE(openssl && !openssl->empty()) << iana;
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    // The call fails when the text selects no cipher, so a misspelt translation stops here. The
    // copy into a std::string supplies the terminating null that the C function needs.
    ASSERT_EQ(SSL_CTX_set_cipher_list(ctx, std::string(*openssl).c_str()), 1) << *openssl;
    // The list belongs to the context and is not freed. It can also hold the TLS 1.3 suites, which
    // the cipher list does not control, so the loop searches it instead of expecting one entry.
    STACK_OF(SSL_CIPHER)* list = SSL_CTX_get_ciphers(ctx);
    bool found = false;
    for (int i = 0; i < sk_SSL_CIPHER_num(list); ++i) {
      const char* standard = SSL_CIPHER_standard_name(sk_SSL_CIPHER_value(list, i));
      found = found || (standard != nullptr && std::string_view(standard) == iana);
    }
    EXPECT_TRUE(found) << iana << " as " << *openssl;
    SSL_CTX_free(ctx);
  }
  // An empty text and no value mean different things: a known suite with nothing to set in the
  // cipher list, against a name the format does not have.
  EXPECT_EQ(OpenSslCipherName("TLS_AES_256_GCM_SHA384"), "") << "TLS 1.3 suites are the library's choice";
  EXPECT_FALSE(OpenSslCipherName("ECDHE-RSA-AES128-GCM-SHA256")) << "OpenSSL's own names are not the format's";
}

}  // namespace
}  // namespace mirebeck::webconfig
