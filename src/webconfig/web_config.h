// WebConfig: the web configuration file (--web.config.file) as read, in the
// format the Prometheus ecosystem's exporters share: tls_server_config,
// http_server_config and basic_auth_users.
//
// ParseWebConfig reads and checks the YAML text only; files it names are
// read when the TLS context is made (tls_context.h). Reading is strict: an
// unknown or repeated key, a value of the wrong kind or out of its set is an
// error naming the key, so a typing mistake never silently weakens what the
// operator asked for.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "utils/result.h"

namespace mirebeck::webconfig {

// How a client certificate is asked for and checked, by the names of the
// format.
enum class ClientAuth {
  kNoClientCert,
  kRequestClientCert,
  kRequireAnyClientCert,
  kVerifyClientCertIfGiven,
  kRequireAndVerifyClientCert,
};

// TLS versions as OpenSSL numbers them (TLS10 is 0x0301, TLS13 0x0304).
enum class TlsVersion { kTls10 = 0x0301, kTls11 = 0x0302, kTls12 = 0x0303, kTls13 = 0x0304 };

struct TlsServerConfig {
  // Inline PEM or a file each; exactly one of the two is set for cert and
  // key; client_ca may be neither.
  std::string cert, certFile;
  std::string key, keyFile;
  std::string clientCa, clientCaFile;
  ClientAuth clientAuth = ClientAuth::kNoClientCert;
  std::vector<std::string> clientAllowedSans;
  TlsVersion minVersion = TlsVersion::kTls12;
  TlsVersion maxVersion = TlsVersion::kTls13;
  std::vector<std::string> cipherSuites;  // IANA names, checked when the context is made
  bool preferServerCipherSuites = true;
  std::vector<std::string> curvePreferences;  // names of the format, checked when the context is made
};

struct WebConfig {
  // Absent when the file has no tls_server_config (or an empty one): plain HTTP.
  std::optional<TlsServerConfig> tls;
  // http_server_config.headers, in the order of the file, blank ones left out.
  std::vector<std::pair<std::string, std::string>> headers;
  bool http2 = true;  // accepted; answers are HTTP/1.1 whatever it says
  // basic_auth_users: name to bcrypt hash; empty: no authentication.
  std::map<std::string, std::string, std::less<>> users;
};

// Reads the text of a web configuration file. Errors name the key as a
// dotted path ("tls_server_config.min_version: ...") with the line where
// the YAML gives one.
Result<WebConfig> ParseWebConfig(const std::string& text);

// The format's name of a client_auth_type value.
const char* ClientAuthName(ClientAuth a);

}  // namespace mirebeck::webconfig
