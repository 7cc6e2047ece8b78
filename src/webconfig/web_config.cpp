/*
 * Turns the YAML text of a web configuration into a WebConfig, or into an error for the first
 * problem met. ParseWebConfig loads the first document, checks its top-level keys, then hands the
 * root to ReadTls, ReadHttp and ReadUsers in that order. Those share small typed readers (Text,
 * Bool, TextList, Mapping) that treat an absent key and a null value alike and build their errors
 * through Problem. Inside the TLS section the PEM texts are read before the client authentication,
 * whose checks depend on whether a client CA was found.
 */
#include "webconfig/web_config.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <array>
#include <set>
#include <string_view>

#include <fmt/format.h>

#include "config/yaml_fields.h"
#include "http/basic_auth.h"
#include "utils/ascii.h"
#include "utils/quote.h"

namespace mirebeck::webconfig {

namespace {

// "line 3: " for a node the YAML placed, "" otherwise.
std::string At(const YAML::Node& n) {
  const YAML::Mark m = n.Mark();
  return m.is_null() ? std::string() : fmt::format("line {}: ", m.line + 1);
}

Error Problem(const YAML::Node& n, std::string_view path, std::string_view text) {
  return Error::New(fmt::format("{}{}: {}", At(n), path, text));
}

// The keys of a mapping must be known and appear once.
Status CheckKeys(const YAML::Node& map, std::string_view path, std::initializer_list<std::string_view> known) {
  // yaml-cpp keeps both entries of a repeated key when a mapping is iterated, while a lookup by
  // key yields a single one. Repeats therefore have to be caught here, before the readers look
  // values up.
  std::set<std::string, std::less<>> seen;
  for (auto it = map.begin(); it != map.end(); ++it) {
    if (!it->first.IsScalar()) return Problem(it->first, path, "a key must be a plain text");
    const std::string& key = it->first.Scalar();
    // The comparison is exact, so "Cert_File" is as unknown as a misspelt key. Unknown keys are
    // reported before repeated ones.
    if (std::find(known.begin(), known.end(), key) == known.end()) {
      return Problem(it->first, path, fmt::format("unknown key {}", utils::Quote(key)));
    }
    if (!seen.insert(key).second) return Problem(it->first, path, fmt::format("{} given twice", utils::Quote(key)));
  }
  return Status::Ok();
}

// The value under key without adding it to the mapping.
YAML::Node Get(const YAML::Node& map, const char* key) {
  // On a const node, operator[] answers a missing key with an undefined node, which is why the
  // readers below test IsDefined first.
  const YAML::Node& m = map;
  return m[key];
}

// Sections at the top level are read with an empty path, which must not leave a leading dot: ""
// and "headers" give "headers", "http_server_config" and "headers" give
// "http_server_config.headers".
std::string Join(std::string_view path, std::string_view key) {
  return path.empty() ? std::string(key) : fmt::format("{}.{}", path, key);
}

// A text value; absent or null reads as "".
Result<std::string> Text(const YAML::Node& map, std::string_view path, const char* key) {
  const YAML::Node n = Get(map, key);
  // "cert:" with nothing after it is null and so reads the same as no cert key; callers test for
  // an empty text and need no separate notion of presence.
  if (!n.IsDefined() || n.IsNull()) return std::string();
  if (!n.IsScalar()) return Problem(n, Join(path, key), "must be a text");
  // The text is taken as written whatever it looks like, so a plain 10 reads as "10".
  return n.Scalar();
}

// true or false, unquoted; absent or null keeps the default.
Result<bool> Bool(const YAML::Node& map, std::string_view path, const char* key, bool fallback) {
  const YAML::Node n = Get(map, key);
  if (!n.IsDefined() || n.IsNull()) return fallback;
  bool v = false;
  // yaml-cpp tags a quoted scalar "!", which is how 'true' in quotes is told from a plain true.
  // Without that test the conversion would accept both, since it looks at the text alone.
  if (!n.IsScalar() || n.Tag() == "!" || !YAML::convert<bool>::decode(n, v)) {
    return Problem(n, Join(path, key), "must be true or false");
  }
  return v;
}

// A list of texts; absent or null reads as empty.
Result<std::vector<std::string>> TextList(const YAML::Node& map, std::string_view path, const char* key) {
  const YAML::Node n = Get(map, key);
  std::vector<std::string> out;
  if (!n.IsDefined() || n.IsNull()) return out;
  if (!n.IsSequence()) return Problem(n, Join(path, key), "must be a list");
  for (const YAML::Node& item : n) {
    // A null entry, such as a dash with nothing after it, is not a scalar and is refused here,
    // unlike a null value for the whole list.
    if (!item.IsScalar()) return Problem(item, Join(path, key), "every entry must be a text");
    out.push_back(item.Scalar());
  }
  return out;
}

// A mapping, or nullopt when absent or null.
Result<std::optional<YAML::Node>> Mapping(const YAML::Node& map, std::string_view path, const char* key) {
  // Three outcomes reach the caller: an error for the wrong kind, nullopt for nothing given, or
  // the node. Callers must test the Result first and then the optional inside it, hence the double
  // dereference at the call sites.
  const YAML::Node n = Get(map, key);
  if (!n.IsDefined() || n.IsNull()) return std::optional<YAML::Node>();
  if (!n.IsMap()) return Problem(n, Join(path, key), "must be a mapping");
  return std::optional<YAML::Node>(n);
}

// Serves both directions: readClientAuth goes from name to value, ClientAuthName from value to
// name. The names must stay string literals, because ClientAuthName hands out data() as a C string
// and relies on the terminating zero. A new enumerator needs a row here and a larger array size.
constexpr std::array<std::pair<std::string_view, ClientAuth>, 5> kClientAuthNames{{
    {"NoClientCert", ClientAuth::kNoClientCert},
    {"RequestClientCert", ClientAuth::kRequestClientCert},
    {"RequireAnyClientCert", ClientAuth::kRequireAnyClientCert},
    {"VerifyClientCertIfGiven", ClientAuth::kVerifyClientCertIfGiven},
    {"RequireAndVerifyClientCert", ClientAuth::kRequireAndVerifyClientCert},
}};

// Read by Version for parsing and by VersionName for messages. The list of names in Version's
// error text is written out separately and has to be kept in step.
constexpr std::array<std::pair<std::string_view, TlsVersion>, 4> kVersionNames{{
    {"TLS10", TlsVersion::kTls10},
    {"TLS11", TlsVersion::kTls11},
    {"TLS12", TlsVersion::kTls12},
    {"TLS13", TlsVersion::kTls13},
}};

// Used for the message about a minimum above the maximum; "?" is reached only by a value without a
// row in the table.
std::string_view VersionName(TlsVersion v) {
  for (const auto& [name, value] : kVersionNames) {
    if (value == v) return name;
  }
  return "?";
}

// Matches the name exactly, so "tls12" is refused. A null or empty value takes the fallback, just
// as an absent key does.
Result<TlsVersion> Version(const YAML::Node& map, const char* key, TlsVersion fallback) {
  auto text = Text(map, "tls_server_config", key);
  if (!text.ok()) return text.error();
  if (text->empty()) return fallback;
  for (const auto& [name, value] : kVersionNames) {
    if (name == *text) return value;
  }
  // The node is looked up again so that the message carries the line of the value itself; it is
  // known to exist, since its text was not empty.
  return Problem(Get(map, key), Join("tls_server_config", key),
                 fmt::format("unknown TLS version {} (one of TLS10, TLS11, TLS12, TLS13)", utils::Quote(*text)));
}

// The certificate, key and client CA: each PEM text inline or from a file,
// never both; the certificate and key must be there.
Status readPems(const YAML::Node& m, TlsServerConfig& c) {
  constexpr std::string_view kPath = "tls_server_config";
  struct Pem {
    std::string* inlined;
    std::string* file;
    const char* key;
    const char* fileKey;
  };
  // Each row points into c, so one loop can check and fill all three pairs. The pointers are valid
  // only while c stays in place, which holds for the length of this call.
  const Pem pems[] = {{&c.cert, &c.certFile, "cert", "cert_file"},
                      {&c.key, &c.keyFile, "key", "key_file"},
                      {&c.clientCa, &c.clientCaFile, "client_ca", "client_ca_file"}};
  for (const Pem& p : pems) {
    auto inlined = Text(m, kPath, p.key);
    if (!inlined.ok()) return inlined.error();
    auto file = Text(m, kPath, p.fileKey);
    if (!file.ok()) return file.error();
    // An empty value counts as not given: cert: "" beside a cert_file passes. The error is placed
    // at the section because two keys are involved.
    if (!inlined->empty() && !file->empty()) {
      return Problem(m, kPath, fmt::format("{} and {} cannot both be given", p.key, p.fileKey));
    }
    *p.inlined = std::move(*inlined);
    *p.file = std::move(*file);
  }
  // Only the certificate and key are required here. Whether a client CA is needed depends on
  // client_auth_type, which readClientAuth decides.
  if (c.cert.empty() && c.certFile.empty()) return Problem(m, kPath, "cert_file (or cert) is missing");
  if (c.key.empty() && c.keyFile.empty()) return Problem(m, kPath, "key_file (or key) is missing");
  return Status::Ok();
}

// client_auth_type with the client CA and client_allowed_sans it needs.
Status readClientAuth(const YAML::Node& m, TlsServerConfig& c) {
  constexpr std::string_view kPath = "tls_server_config";
  auto auth = Text(m, kPath, "client_auth_type");
  if (!auth.ok()) return auth.error();
  // With no type given, c.clientAuth keeps its default kNoClientCert, and the checks further down
  // apply to that default too.
  if (!auth->empty()) {
    bool known = false;
    for (const auto& [name, value] : kClientAuthNames) {
      if (name == *auth) {
        c.clientAuth = value;
        known = true;
      }
    }
    if (!known) {
      return Problem(Get(m, "client_auth_type"), Join(kPath, "client_auth_type"),
                     fmt::format("unknown value {} (one of NoClientCert, RequestClientCert, RequireAnyClientCert, "
                                 "VerifyClientCertIfGiven, RequireAndVerifyClientCert)",
                                 utils::Quote(*auth)));
    }
  }
  // Relies on readPems having filled c already; called before it, this would see no CA and refuse
  // both verifying types.
  const bool haveCa = !c.clientCa.empty() || !c.clientCaFile.empty();
  const bool verifies =
      c.clientAuth == ClientAuth::kVerifyClientCertIfGiven || c.clientAuth == ClientAuth::kRequireAndVerifyClientCert;
  if (verifies && !haveCa) {
    return Problem(m, Join(kPath, "client_ca_file"),
                   fmt::format("client_auth_type {} needs a client CA (client_ca_file or client_ca)",
                               ClientAuthName(c.clientAuth)));
  }
  // Also catches a CA given with client_auth_type left out. The two types that ask for a
  // certificate without verifying it may be combined with a CA.
  if (haveCa && c.clientAuth == ClientAuth::kNoClientCert) {
    return Problem(m, Join(kPath, "client_auth_type"),
                   "a client CA is given but client_auth_type is NoClientCert, so no client certificate is asked for");
  }

  auto sans = TextList(m, kPath, "client_allowed_sans");
  if (!sans.ok()) return sans.error();
  c.clientAllowedSans = std::move(*sans);
  // An allowed-names list needs a certificate to compare with, so only the two types that demand
  // one are accepted. VerifyClientCertIfGiven is refused because a client may then connect without
  // a certificate.
  if (!c.clientAllowedSans.empty() && c.clientAuth != ClientAuth::kRequireAnyClientCert &&
      c.clientAuth != ClientAuth::kRequireAndVerifyClientCert) {
    return Problem(Get(m, "client_allowed_sans"), Join(kPath, "client_allowed_sans"),
                   "needs client_auth_type RequireAnyClientCert or RequireAndVerifyClientCert");
  }
  return Status::Ok();
}

Result<std::optional<TlsServerConfig>> ReadTls(const YAML::Node& root) {
  constexpr std::string_view kPath = "tls_server_config";
  auto section = Mapping(root, "", "tls_server_config");
  if (!section.ok()) return section.error();
  // "tls_server_config: {}" counts as no TLS, so it must be recognised before readPems, which
  // would report a missing certificate.
  if (!*section || (*section)->size() == 0) return std::optional<TlsServerConfig>();
  const YAML::Node& m = **section;
  if (Status st = CheckKeys(m, kPath,
                            {"cert", "key", "client_ca", "cert_file", "key_file", "client_auth_type", "client_ca_file",
                             "client_allowed_sans", "min_version", "max_version", "cipher_suites",
                             "prefer_server_cipher_suites", "curve_preferences"});
      !st.ok()) {
    return st.error();
  }
  TlsServerConfig c;
  // The order matters: readClientAuth looks at the client CA fields that readPems fills.
  if (Status st = readPems(m, c); !st.ok()) return st.error();
  if (Status st = readClientAuth(m, c); !st.ok()) return st.error();

  auto minV = Version(m, "min_version", TlsVersion::kTls12);
  if (!minV.ok()) return minV.error();
  auto maxV = Version(m, "max_version", TlsVersion::kTls13);
  if (!maxV.ok()) return maxV.error();
  c.minVersion = *minV;
  c.maxVersion = *maxV;
  // The enumerators rise with the protocol version, so they compare directly. Defaults take part:
  // max_version TLS11 alone leaves the minimum at TLS12, and 0x0303 > 0x0302 gives "TLS12 is above
  // max_version TLS11".
  if (c.minVersion > c.maxVersion) {
    return Problem(m, Join(kPath, "min_version"),
                   fmt::format("{} is above max_version {}", VersionName(c.minVersion), VersionName(c.maxVersion)));
  }

  // Suite and curve names pass through unchecked here; an unknown one is reported when the context
  // is made.
  auto ciphers = TextList(m, kPath, "cipher_suites");
  if (!ciphers.ok()) return ciphers.error();
  c.cipherSuites = std::move(*ciphers);
  auto prefer = Bool(m, kPath, "prefer_server_cipher_suites", true);
  if (!prefer.ok()) return prefer.error();
  c.preferServerCipherSuites = *prefer;
  auto curves = TextList(m, kPath, "curve_preferences");
  if (!curves.ok()) return curves.error();
  c.curvePreferences = std::move(*curves);
  return std::optional<TlsServerConfig>(std::move(c));
}

// A header value must stay one header field.
bool CleanHeaderValue(std::string_view v) {
  // The unsigned type matters: bytes from 0x80 up, as in UTF-8 text, would be negative in a signed
  // char and fail the test against 0x20. Carriage return and line feed, which would end the field,
  // are refused; a tab is allowed.
  for (unsigned char c : v) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

Status ReadHttp(const YAML::Node& root, WebConfig& out) {
  constexpr std::string_view kPath = "http_server_config";
  auto section = Mapping(root, "", "http_server_config");
  if (!section.ok()) return section.error();
  if (!*section) return Status::Ok();
  const YAML::Node& m = **section;
  if (Status st = CheckKeys(m, kPath, {"http2", "headers"}); !st.ok()) return st;
  auto http2 = Bool(m, kPath, "http2", true);
  if (!http2.ok()) return http2.error();
  out.http2 = *http2;

  auto headers = Mapping(m, kPath, "headers");
  if (!headers.ok()) return headers.error();
  if (!*headers) return Status::Ok();
  const YAML::Node& h = **headers;
  const std::string path = Join(kPath, "headers");
  // This check also guards the loop below: every key is then a scalar, known and unique, so
  // looking a value up by name finds the entry the iterator stands on.
  if (Status st = CheckKeys(h, path,
                            {"Content-Security-Policy", "X-Frame-Options", "X-Content-Type-Options", "X-XSS-Protection",
                             "Strict-Transport-Security"});
      !st.ok()) {
    return st;
  }
  for (auto it = h.begin(); it != h.end(); ++it) {
    const std::string& name = it->first.Scalar();
    auto value = Text(h, path, name.c_str());
    if (!value.ok()) return value.error();
    if (value->empty()) continue;
    const std::string where = Join(path, name);
    if (!CleanHeaderValue(*value)) return Problem(it->second, where, "must not hold control characters");
    // Case is ignored for the comparison, but the value is stored as written: "DENY" passes and
    // stays "DENY". The headers without such a test are checked for control characters only.
    if (name == "X-Frame-Options" && !utils::EqualFoldAscii(*value, "deny") &&
        !utils::EqualFoldAscii(*value, "sameorigin")) {
      return Problem(it->second, where, fmt::format("invalid value {} (deny or sameorigin)", utils::Quote(*value)));
    }
    if (name == "X-Content-Type-Options" && !utils::EqualFoldAscii(*value, "nosniff")) {
      return Problem(it->second, where, fmt::format("invalid value {} (nosniff)", utils::Quote(*value)));
    }
    out.headers.emplace_back(name, std::move(*value));
  }
  return Status::Ok();
}

Status ReadUsers(const YAML::Node& root, WebConfig& out) {
  constexpr std::string_view kPath = "basic_auth_users";
  auto section = Mapping(root, "", "basic_auth_users");
  if (!section.ok()) return section.error();
  if (!*section) return Status::Ok();
  // User names are free, so CheckKeys does not fit here; the scalar and repeat checks are made in
  // the loop instead.
  for (auto it = (*section)->begin(); it != (*section)->end(); ++it) {
    if (!it->first.IsScalar()) return Problem(it->first, kPath, "a user name must be a plain text");
    const std::string& user = it->first.Scalar();
    const std::string where = fmt::format("{}.{}", kPath, user);
    // Basic authentication sends name and password joined by a colon and splits at the first one,
    // so a name such as "a:b" would be read back as user "a".
    if (user.find(':') != std::string::npos) {
      return Problem(
          it->first, kPath,
          fmt::format("user name {} holds a colon, which basic authentication cannot carry", utils::Quote(user)));
    }
    // Tested before the hash, and explicitly, because emplace would silently keep the first entry
    // and drop the second.
    if (out.users.contains(user)) {
      return Problem(it->first, kPath, fmt::format("user {} given twice", utils::Quote(user)));
    }
    // The hash is a secret of sorts: never repeated in a message.
    if (!it->second.IsScalar() || !http::IsBcryptHash(it->second.Scalar())) {
      return Problem(it->first, where, "not a bcrypt hash ($2a$, $2b$ or $2y$, as htpasswd -B writes them)");
    }
    out.users.emplace(user, it->second.Scalar());
  }
  return Status::Ok();
}

}  // namespace

const char* ClientAuthName(ClientAuth a) {
  for (const auto& [name, value] : kClientAuthNames) {
    // The views cover whole string literals, so data() is zero-terminated and stays valid for the
    // life of the program.
    if (value == a) return name.data();
  }
  return "?";
}

Result<WebConfig> ParseWebConfig(const std::string& text) {
  auto doc = config::LoadFirstDocument(text);
  if (!doc.ok()) return doc.error();
  WebConfig out;
  // An empty document is a valid configuration: plain HTTP, no extra headers and no users.
  if (!*doc || (*doc)->IsNull()) return out;
  const YAML::Node& root = **doc;
  if (!root.IsMap()) return Problem(root, "web configuration", "must be a mapping");
  // yaml-cpp reports misuse of a node by throwing. Catching it here keeps this function's contract
  // of returning errors as a Result.
  try {
    if (Status st =
            CheckKeys(root, "web configuration", {"tls_server_config", "http_server_config", "basic_auth_users"});
        !st.ok()) {
      return st.error();
    }
    // Sections fill a local WebConfig, so a problem in a later one discards what earlier ones read
    // and the caller gets the error alone.
    auto tls = ReadTls(root);
    if (!tls.ok()) return tls.error();
    out.tls = std::move(*tls);
    if (Status st = ReadHttp(root, out); !st.ok()) return st.error();
    if (Status st = ReadUsers(root, out); !st.ok()) return st.error();
  } catch (const YAML::Exception& e) {
    return Error::New(fmt::format("yaml: {}", e.what()));
  }
  return out;
}

}  // namespace mirebeck::webconfig
