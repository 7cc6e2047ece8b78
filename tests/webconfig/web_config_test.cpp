// Reading the web configuration file: every key of the format, its
// defaults, and the refusals that name the key.
#include "webconfig/web_config.h"

#include <gtest/gtest.h>

#include "support/bcrypt.h"

namespace mirebeck::webconfig {
namespace {

// Sets the keys to values that mostly differ from their defaults, so a key that was ignored would
// show up as its default.
TEST(WebConfigTest, EveryKeyIsRead) {
  const std::string hash = testing::BcryptHash("pw");
  // The parser is given only text and no folder, so the files named here need not exist. The raw
  // string stops after "alice: " for the generated hash to be joined on.
  auto cfg = ParseWebConfig(R"(
tls_server_config:
  cert_file: server.crt
  key_file: /etc/server.key
  client_auth_type: RequireAndVerifyClientCert
  client_ca_file: ca.crt
  client_allowed_sans: [scraper.example, 10.0.0.1]
  min_version: TLS13
  max_version: TLS13
  cipher_suites:
    - TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256
  prefer_server_cipher_suites: false
  curve_preferences: [X25519, CurveP256]
http_server_config:
  http2: false
  headers:
    Strict-Transport-Security: max-age=31536000
    X-Frame-Options: SAMEORIGIN
    X-Content-Type-Options: nosniff
    X-XSS-Protection: ""
basic_auth_users:
  alice: )" + hash + "\n");
  // The checks that follow dereference the result, hence ASSERT.
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  ASSERT_TRUE(cfg->tls);
  const TlsServerConfig& t = *cfg->tls;
  // Paths come back as written; the relative one is not resolved at this stage.
  EXPECT_EQ(t.certFile, "server.crt");
  EXPECT_EQ(t.keyFile, "/etc/server.key");
  EXPECT_EQ(t.clientAuth, ClientAuth::kRequireAndVerifyClientCert);
  EXPECT_EQ(t.clientCaFile, "ca.crt");
  // DNS names and addresses share one list and are both kept as text.
  EXPECT_EQ(t.clientAllowedSans, (std::vector<std::string>{"scraper.example", "10.0.0.1"}));
  EXPECT_EQ(t.minVersion, TlsVersion::kTls13);
  // The suite is kept under its name in the file. That it belongs to TLS 1.2 while min_version is
  // TLS13 does not trouble the parser.
  EXPECT_EQ(t.cipherSuites, std::vector<std::string>{"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256"});
  // The default is true, so false can only come from the file; the same goes for http2 below.
  EXPECT_FALSE(t.preferServerCipherSuites);
  EXPECT_EQ(t.curvePreferences, (std::vector<std::string>{"X25519", "CurveP256"}));
  EXPECT_FALSE(cfg->http2);
  using Headers = std::vector<std::pair<std::string, std::string>>;
  // The list keeps the order of the file and the spelling of the values. Four headers are given
  // and three stored, as the blank X-XSS-Protection is dropped.
  EXPECT_EQ(cfg->headers, (Headers{{"Strict-Transport-Security", "max-age=31536000"},
                                   {"X-Frame-Options", "SAMEORIGIN"},
                                   {"X-Content-Type-Options", "nosniff"}}))
      << "a blank header is left out";
  ASSERT_EQ(cfg->users.size(), 1u);
  EXPECT_EQ(cfg->users.at("alice"), hash);
}

TEST(WebConfigTest, DefaultsAndEmptySections) {
  // An empty file, a comment alone, sections without a value and an empty mapping must all amount
  // to the same defaults.
  for (const char* text :
       {"", "# nothing\n", "tls_server_config:\nhttp_server_config:\nbasic_auth_users:\n", "tls_server_config: {}\n"}) {
    auto cfg = ParseWebConfig(text);
    ASSERT_TRUE(cfg.ok()) << text << cfg.error().Message();
    // An empty TLS section counts as absent and is not reported for its missing certificate; a
    // section holding only key_file is, as the refusals below show.
    EXPECT_FALSE(cfg->tls) << text;
    EXPECT_TRUE(cfg->users.empty());
    EXPECT_TRUE(cfg->headers.empty());
    EXPECT_TRUE(cfg->http2);
  }
  // Certificate and key can also stand in the file itself. The block style marked with "|" keeps
  // the final newline, so cert is "PEM\n" and not "PEM".
  auto cfg = ParseWebConfig("tls_server_config:\n  cert: |\n    PEM\n  key: PEM\n");
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  EXPECT_EQ(cfg->tls->cert, "PEM\n");
  // The defaults of a section that gives only a certificate and a key.
  EXPECT_EQ(cfg->tls->clientAuth, ClientAuth::kNoClientCert);
  EXPECT_EQ(cfg->tls->minVersion, TlsVersion::kTls12);
  EXPECT_EQ(cfg->tls->maxVersion, TlsVersion::kTls13);
  EXPECT_TRUE(cfg->tls->preferServerCipherSuites);
}

// A complete configuration text and the refusal it must get. An empty error marks a case where
// only the start of the message is fixed.
struct Refusal {
  std::string text;
  std::string error;  // the whole message
};

TEST(WebConfigTest, MistakesAreRefusedNamingTheKey) {
  const std::string tls = "tls_server_config:\n  cert_file: c\n  key_file: k\n";
  // A real hash, so that in the cases using it only the user name or its repetition can be at
  // fault.
  const std::string hash = testing::BcryptHash("pw");
  const std::vector<Refusal> cases = {
      {"tls_config:\n  cert_file: c\n", "line 1: web configuration: unknown key \"tls_config\""},
      {"rate_limit:\n  burst: 2\n", "line 1: web configuration: unknown key \"rate_limit\""},
      {tls + "  certfile: x\n", "line 4: tls_server_config: unknown key \"certfile\""},
      {tls + "  key_file: k2\n", "line 4: tls_server_config: \"key_file\" given twice"},
      {"tls_server_config:\n  key_file: k\n", "line 2: tls_server_config: cert_file (or cert) is missing"},
      {"tls_server_config:\n  cert_file: c\n", "line 2: tls_server_config: key_file (or key) is missing"},
      {"tls_server_config:\n  cert_file: c\n  cert: PEM\n  key_file: k\n",
       "line 2: tls_server_config: cert and cert_file cannot both be given"},
      {tls + "  client_auth_type: RequireClientCert\n",
       "line 4: tls_server_config.client_auth_type: unknown value \"RequireClientCert\" (one of NoClientCert, "
       "RequestClientCert, RequireAnyClientCert, VerifyClientCertIfGiven, RequireAndVerifyClientCert)"},
      {tls + "  client_auth_type: RequireAndVerifyClientCert\n",
       "line 2: tls_server_config.client_ca_file: client_auth_type RequireAndVerifyClientCert needs a client CA "
       "(client_ca_file or client_ca)"},
      {tls + "  client_auth_type: VerifyClientCertIfGiven\n",
       "line 2: tls_server_config.client_ca_file: client_auth_type VerifyClientCertIfGiven needs a client CA "
       "(client_ca_file or client_ca)"},
      {tls + "  client_ca_file: ca\n",
       "line 2: tls_server_config.client_auth_type: a client CA is given but client_auth_type is NoClientCert, so "
       "no client certificate is asked for"},
      {tls + "  client_auth_type: RequestClientCert\n  client_allowed_sans: [a]\n",
       "line 5: tls_server_config.client_allowed_sans: needs client_auth_type RequireAnyClientCert or "
       "RequireAndVerifyClientCert"},
      {tls + "  min_version: TLS14\n",
       "line 4: tls_server_config.min_version: unknown TLS version \"TLS14\" (one of TLS10, TLS11, TLS12, TLS13)"},
      {tls + "  max_version: tls12\n",
       "line 4: tls_server_config.max_version: unknown TLS version \"tls12\" (one of TLS10, TLS11, TLS12, TLS13)"},
      {tls + "  min_version: TLS13\n  max_version: TLS12\n",
       "line 2: tls_server_config.min_version: TLS13 is above max_version TLS12"},
      {tls + "  cipher_suites: TLS_AES_128_GCM_SHA256\n", "line 4: tls_server_config.cipher_suites: must be a list"},
      {tls + "  prefer_server_cipher_suites: \"true\"\n",
       "line 4: tls_server_config.prefer_server_cipher_suites: must be true or false"},
      {"tls_server_config:\n  cert_file: [a]\n  key_file: k\n", "line 2: tls_server_config.cert_file: must be a text"},
      {"tls_server_config: yes\n", "line 1: tls_server_config: must be a mapping"},
      {"http_server_config:\n  headers:\n    Server: x\n",
       "line 3: http_server_config.headers: unknown key \"Server\""},
      {"http_server_config:\n  headers:\n    X-Frame-Options: allow\n",
       "line 3: http_server_config.headers.X-Frame-Options: invalid value \"allow\" (deny or sameorigin)"},
      {"http_server_config:\n  headers:\n    X-Content-Type-Options: sniff\n",
       "line 3: http_server_config.headers.X-Content-Type-Options: invalid value \"sniff\" (nosniff)"},
      {"http_server_config:\n  headers:\n    Content-Security-Policy: \"a\\r\\nSet-Cookie: x\"\n",
       "line 3: http_server_config.headers.Content-Security-Policy: must not hold control characters"},
      {"http_server_config:\n  http2: maybe\n", "line 2: http_server_config.http2: must be true or false"},
      {"basic_auth_users:\n  \"a:b\": " + hash + "\n",
       "line 2: basic_auth_users: user name \"a:b\" holds a colon, which basic authentication cannot carry"},
      {"basic_auth_users:\n  alice: secret\n",
       "line 2: basic_auth_users.alice: not a bcrypt hash ($2a$, $2b$ or $2y$, as htpasswd -B writes them)"},
      {"basic_auth_users:\n  alice:\n",
       "line 2: basic_auth_users.alice: not a bcrypt hash ($2a$, $2b$ or $2y$, as htpasswd -B writes them)"},
      {"basic_auth_users:\n  alice: " + hash + "\n  alice: " + hash + "\n",
       "line 3: basic_auth_users: user \"alice\" given twice"},
      {"basic_auth_users: [alice]\n", "line 1: basic_auth_users: must be a mapping"},
      {"- a\n- b\n", "line 1: web configuration: must be a mapping"},
      {"tls_server_config:\n  cert_file: [\n", ""},  // a syntax error, worded by the YAML reader
  };
  for (const Refusal& c : cases) {
    auto cfg = ParseWebConfig(c.text);
    // The text is printed on failure, because a case that is wrongly accepted has no message to
    // identify it.
    ASSERT_FALSE(cfg.ok()) << c.text;
    if (c.error.empty()) {
      // Here only the prefix is compared: the fault is in the YAML itself, so the section checks
      // are never reached.
      EXPECT_TRUE(cfg.error().Message().starts_with("yaml: line ")) << cfg.error().Message();
    } else {
      // Compares the whole message, so a change to the wording, the line number or the order of
      // the listed choices has to be made here as well.
      EXPECT_EQ(cfg.error().Message(), c.error) << c.text;
    }
  }
}

}  // namespace
}  // namespace mirebeck::webconfig
