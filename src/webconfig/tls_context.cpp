/*
 * Turns the TLS section of the web configuration into a ready OpenSSL server context.
 * NewTlsContext creates the context, then applies certificate and key, client authentication,
 * ciphers and curves in turn, stopping at the first error; protocol versions and fixed options
 * follow. Errors start with the configuration key at fault and take their reason from OpenSSL's
 * per-thread error queue, so that queue must be empty at the start and is emptied again at the
 * end. The client check set up here is owned by the context and runs later, during handshakes.
 */
#include "webconfig/tls_context.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <array>
#include <boost/asio/ssl/context.hpp>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "utils/quote.h"

namespace mirebeck::webconfig {

namespace {

namespace ssl = boost::asio::ssl;

// These deleters let unique_ptr free OpenSSL objects on every return path, including the early
// error returns.
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct NamesFree {
  void operator()(GENERAL_NAMES* n) const { GENERAL_NAMES_free(n); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The prefix of the keys in error messages. SetCertificateAndKey also uses its length to cut the
// prefix off again.
constexpr std::string_view kPath = "tls_server_config";

// The reason of the last OpenSSL error of this thread; the queue is left empty.
std::string OpenSslReason() {
  unsigned long last = 0;
  while (unsigned long e = ERR_get_error()) last = e;
  // Reached with 0 when a call failed without queueing a reason.
  if (last == 0) return "unknown error";
  // Null when OpenSSL has no text for the code; the generic form with the numeric code is used
  // then.
  if (const char* r = ERR_reason_error_string(last)) return r;
  char buf[256];
  ERR_error_string_n(last, buf, sizeof buf);
  return buf;
}

// Never prompts for a pass phrase: an encrypted key is refused.
int NoPassword(char*, int, int, void*) {
  // Without a callback OpenSSL would ask on the terminal, and a server would hang there.
  return 0;
}

// The PEM text of cert, key or client_ca: inline, or read from its file.
// `key` names the field for messages ("cert_file").
Result<std::string> Pem(const std::string& inlined, const std::string& file, std::string_view name,
                        const FileReader& readFile, std::string& key) {
  // Inline text wins when both are set, and the file is then not read.
  if (!inlined.empty()) {
    key = fmt::format("{}.{}", kPath, name);
    return inlined;
  }
  // Set before reading, so that a read error already carries the key.
  key = fmt::format("{}.{}_file", kPath, name);
  auto text = readFile(file);
  if (!text.ok()) return text.error().Wrap(key);
  return text;
}

BioPtr MemBio(const std::string& text) {
  // The BIO reads the text in place without copying it, so the text must outlive the BIO.
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// Every certificate of a PEM text, in order.
Result<std::vector<X509Ptr>> Certificates(const std::string& pem, const std::string& key) {
  BioPtr bio = MemBio(pem);
  if (!bio) return Error::New(fmt::format("{}: {}", key, OpenSslReason()));
  std::vector<X509Ptr> out;
  while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, NoPassword, nullptr)) out.emplace_back(x);
  // The loop ends with "no start line" at the end of the text; anything else
  // is a broken certificate.
  const unsigned long e = ERR_peek_last_error();
  // Peeking leaves the error queued for OpenSslReason to report. This test relies on the queue
  // having been empty before the loop: an older error would look like a broken certificate.
  if (e != 0 && !(ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE)) {
    return Error::New(fmt::format("{}: {}", key, OpenSslReason()));
  }
  // Even a normal end of text queues an error, which must not be taken for the failure of a later
  // call.
  ERR_clear_error();
  // Text without any PEM block also ends with "no start line", so only the empty list gives it
  // away.
  if (out.empty()) return Error::New(fmt::format("{}: no PEM certificate found", key));
  return out;
}

// The texts of the subject alternative names of a certificate: DNS names,
// e-mail addresses, URIs and IP addresses.
std::vector<std::string> SubjectAltNames(X509* cert) {
  std::vector<std::string> out;
  // OpenSSL returns a newly allocated list that the caller must free, or null when the certificate
  // has no such extension.
  std::unique_ptr<GENERAL_NAMES, NamesFree> names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
  if (!names) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names.get(), i);
    int type = 0;
    const ASN1_STRING* s = static_cast<const ASN1_STRING*>(GENERAL_NAME_get0_value(n, &type));
    if (s == nullptr) continue;
    const auto* data = ASN1_STRING_get0_data(s);
    const int len = ASN1_STRING_length(s);
    if (type == GEN_DNS || type == GEN_EMAIL || type == GEN_URI) {
      // Built from pointer and length, so a NUL byte inside the name stays part of it and takes
      // part in the comparison.
      out.emplace_back(reinterpret_cast<const char*>(data), static_cast<std::size_t>(len));
    } else if (type == GEN_IPADD && (len == 4 || len == 16)) {
      // Four bytes are IPv4 and sixteen IPv6. An allowed address must be spelled as inet_ntop
      // writes it, for IPv6 in lower case and shortened, because names are compared as text.
      char text[INET6_ADDRSTRLEN];
      if (inet_ntop(len == 4 ? AF_INET : AF_INET6, data, text, sizeof text) != nullptr) out.emplace_back(text);
    }
  }
  return out;
}

// How a client certificate is checked; lives with the OpenSSL context.
struct ClientCheck {
  bool verifyChain = false;
  std::vector<std::string> allowedSans;
};

// OpenSSL hands back the check it held when the context is freed.
void FreeClientCheck(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  // Also called for contexts that never stored a check; ptr is null then and nothing is deleted.
  std::unique_ptr<ClientCheck> owned(static_cast<ClientCheck*>(ptr));
}

int ClientCheckIndex() {
  // The index is registered once for the whole process and shared by all contexts, also those made
  // by later reloads. A failed registration stays negative, which SetClientAuth tests.
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, FreeClientCheck);
  return index;
}

// Replaces OpenSSL's check of the client's chain: verified against the
// client CAs where the client_auth_type asks for it, then the leaf's names
// matched against client_allowed_sans when there are any.
int CheckClientCertificate(X509_STORE_CTX* store, void* arg) {
  const auto* check = static_cast<const ClientCheck*>(arg);
  // X509_verify_cert records its own error in the store, so returning 0 is enough here.
  if (check->verifyChain && X509_verify_cert(store) != 1) return 0;
  // With no names to match, the chain result decides; if verifyChain is false too, any certificate
  // is accepted.
  if (check->allowedSans.empty()) return 1;
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  if (leaf != nullptr) {
    // One exact match is enough. The comparison is case-sensitive and knows no wildcards.
    for (const std::string& san : SubjectAltNames(leaf)) {
      for (const std::string& allowed : check->allowedSans) {
        if (san == allowed) return 1;
      }
    }
  }
  // Without this a name mismatch would leave the store's error at whatever it held, possibly OK,
  // and the failed handshake would have no reason.
  X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

struct CipherName {
  std::string_view iana;
  std::string_view openssl;  // "" for TLS 1.3 suites
};

// The cipher suites the format accepts, by IANA name.
constexpr std::array<CipherName, 17> kCiphers{{
    {"TLS_RSA_WITH_AES_128_CBC_SHA", "AES128-SHA"},
    {"TLS_RSA_WITH_AES_256_CBC_SHA", "AES256-SHA"},
    {"TLS_RSA_WITH_AES_128_GCM_SHA256", "AES128-GCM-SHA256"},
    {"TLS_RSA_WITH_AES_256_GCM_SHA384", "AES256-GCM-SHA384"},
    {"TLS_AES_128_GCM_SHA256", ""},
    {"TLS_AES_256_GCM_SHA384", ""},
    {"TLS_CHACHA20_POLY1305_SHA256", ""},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA", "ECDHE-ECDSA-AES128-SHA"},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA", "ECDHE-ECDSA-AES256-SHA"},
    {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA", "ECDHE-RSA-AES128-SHA"},
    {"TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA", "ECDHE-RSA-AES256-SHA"},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", "ECDHE-ECDSA-AES128-GCM-SHA256"},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", "ECDHE-ECDSA-AES256-GCM-SHA384"},
    {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", "ECDHE-RSA-AES128-GCM-SHA256"},
    {"TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", "ECDHE-RSA-AES256-GCM-SHA384"},
    {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", "ECDHE-RSA-CHACHA20-POLY1305"},
    {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", "ECDHE-ECDSA-CHACHA20-POLY1305"},
}};

// Curves by the format's names, and OpenSSL's.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kCurves{{
    {"CurveP256", "P-256"},
    {"CurveP384", "P-384"},
    {"CurveP521", "P-521"},
    {"X25519", "X25519"},
}};

Status SetCertificateAndKey(SSL_CTX* ctx, const TlsServerConfig& c, const FileReader& readFile) {
  std::string certKey, keyKey;
  auto certPem = Pem(c.cert, c.certFile, "cert", readFile, certKey);
  if (!certPem.ok()) return certPem.error();
  auto chain = Certificates(*certPem, certKey);
  if (!chain.ok()) return chain.error();
  // The first certificate must be the server's own; those after it are sent as its chain, in file
  // order. Both calls take their own reference, so the vector may free its certificates on return.
  if (SSL_CTX_use_certificate(ctx, (*chain)[0].get()) != 1) {
    return Error::New(fmt::format("{}: {}", certKey, OpenSslReason()));
  }
  for (std::size_t i = 1; i < chain->size(); ++i) {
    if (SSL_CTX_add1_chain_cert(ctx, (*chain)[i].get()) != 1) {
      return Error::New(fmt::format("{}: {}", certKey, OpenSslReason()));
    }
  }
  auto keyPem = Pem(c.key, c.keyFile, "key", readFile, keyKey);
  if (!keyPem.ok()) return keyPem.error();
  BioPtr bio = MemBio(*keyPem);
  // A failed BIO gives a null key, so the next line reports both failures.
  PkeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassword, nullptr) : nullptr);
  if (!key) return Error::New(fmt::format("{}: no usable PEM private key: {}", keyKey, OpenSslReason()));
  // The certificate must already be set, since the key is compared with it.
  if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    // The prefix is 17 characters and the dot one more, so "tls_server_config.cert_file" is shown
    // as "cert_file".
    return Error::New(fmt::format("{}: the key does not match the certificate of {} ({})", keyKey,
                                  certKey.substr(kPath.size() + 1), OpenSslReason()));
  }
  return Status::Ok();
}

Status SetClientAuth(SSL_CTX* ctx, const TlsServerConfig& c, const FileReader& readFile) {
  if (!c.clientCa.empty() || !c.clientCaFile.empty()) {
    std::string caKey;
    auto pem = Pem(c.clientCa, c.clientCaFile, "client_ca", readFile, caKey);
    if (!pem.ok()) return pem.error();
    auto cas = Certificates(*pem, caKey);
    if (!cas.ok()) return cas.error();
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    for (const X509Ptr& ca : *cas) {
      // The same certificate twice is harmless; anything else is not.
      if (X509_STORE_add_cert(store, ca.get()) != 1) ERR_clear_error();
      // The store above is what chains are verified against; this list only tells clients which
      // CAs to pick a certificate from.
      if (SSL_CTX_add_client_CA(ctx, ca.get()) != 1) return Error::New(fmt::format("{}: {}", caKey, OpenSslReason()));
    }
  }
  int mode = SSL_VERIFY_NONE;
  auto check = std::make_unique<ClientCheck>();
  check->allowedSans = c.clientAllowedSans;
  switch (c.clientAuth) {
    case ClientAuth::kNoClientCert: break;
    // Asks for a certificate but lets clients without one connect. One that is sent is not
    // verified against the CAs, though allowed names still apply.
    case ClientAuth::kRequestClientCert: mode = SSL_VERIFY_PEER; break;
    // The extra flag ends the handshake when the client sends no certificate.
    case ClientAuth::kRequireAnyClientCert: mode = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT; break;
    case ClientAuth::kVerifyClientCertIfGiven:
      // A client without a certificate still connects; one that sends a certificate must pass the
      // chain check.
      mode = SSL_VERIFY_PEER;
      check->verifyChain = true;
      break;
    case ClientAuth::kRequireAndVerifyClientCert:
      mode = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
      check->verifyChain = true;
      break;
  }
  SSL_CTX_set_verify(ctx, mode, nullptr);
  // Without a certificate request there is nothing to check, and unique_ptr frees the unused
  // object.
  if (mode != SSL_VERIFY_NONE) {
    const int index = ClientCheckIndex();
    // On success the context owns the check and frees it through FreeClientCheck. On failure
    // unique_ptr still owns it, which is why release() comes only afterwards.
    if (index < 0 || SSL_CTX_set_ex_data(ctx, index, check.get()) != 1) {
      return Error::New(fmt::format("{}.client_auth_type: {}", kPath, OpenSslReason()));
    }
    SSL_CTX_set_cert_verify_callback(ctx, CheckClientCertificate, check.release());
  }
  return Status::Ok();
}

Status SetCiphersAndCurves(SSL_CTX* ctx, const TlsServerConfig& c) {
  if (!c.cipherSuites.empty()) {
    std::string list;
    for (const std::string& name : c.cipherSuites) {
      auto openssl = OpenSslCipherName(name);
      if (!openssl) {
        return Error::New(fmt::format("{}.cipher_suites: unknown cipher suite {}", kPath, utils::Quote(name)));
      }
      // Known, but not part of the list for TLS 1.2 and below. TLS 1.3 suites named here are
      // accepted without changing which ones OpenSSL offers.
      if (openssl->empty()) continue;
      if (!list.empty()) list += ':';
      list += *openssl;
    }
    // Only TLS 1.3 suites named: TLS 1.2 and below have nothing to agree on.
    if (list.empty()) {
      // With a minimum of TLS 1.3 the older list is never used, so it can stay at its default.
      if (c.minVersion < TlsVersion::kTls13) {
        return Error::New(
            fmt::format("{}.cipher_suites: no cipher suite for TLS 1.2 or below, yet min_version allows them", kPath));
      }
    } else if (SSL_CTX_set_cipher_list(ctx, list.c_str()) != 1) {
      return Error::New(fmt::format("{}.cipher_suites: {}", kPath, OpenSslReason()));
    }
  }
  // No preferences leaves OpenSSL's default groups in place.
  if (!c.curvePreferences.empty()) {
    std::string list;
    for (const std::string& name : c.curvePreferences) {
      std::string_view openssl;
      for (const auto& [format, lib] : kCurves) {
        if (format == name) openssl = lib;
      }
      if (openssl.empty()) {
        return Error::New(
            fmt::format("{}.curve_preferences: unknown curve {} (one of CurveP256, CurveP384, "
                        "CurveP521, X25519)",
                        kPath, utils::Quote(name)));
      }
      if (!list.empty()) list += ':';
      // Order is kept: CurveP256 then X25519 gives "P-256:X25519".
      list += openssl;
    }
    if (SSL_CTX_set1_groups_list(ctx, list.c_str()) != 1) {
      return Error::New(fmt::format("{}.curve_preferences: {}", kPath, OpenSslReason()));
    }
  }
  return Status::Ok();
}

}  // namespace

// An unknown name gives nullopt, a TLS 1.3 suite an empty view; callers must tell the two apart.
// The views point into the static table and stay valid.
std::optional<std::string_view> OpenSslCipherName(std::string_view iana) {
  for (const CipherName& c : kCiphers) {
    if (c.iana == iana) return c.openssl;
  }
  return std::nullopt;
}

Result<std::shared_ptr<ssl::context>> NewTlsContext(const TlsServerConfig& c, const FileReader& readFile) {
  // Errors left on this thread by earlier OpenSSL work would otherwise be blamed on this
  // configuration.
  ERR_clear_error();
  std::shared_ptr<ssl::context> ctx;
  try {
    // The constructor reports failure by throwing, which is turned into an Error here.
    ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  } catch (const std::exception& e) {
    return Error::New(fmt::format("{}: {}", kPath, e.what()));
  }
  SSL_CTX* h = ctx->native_handle();
  SSL_CTX_set_default_passwd_cb(h, NoPassword);
  Status st = SetCertificateAndKey(h, c, readFile);
  if (st.ok()) st = SetClientAuth(h, c, readFile);
  if (st.ok()) st = SetCiphersAndCurves(h, c);
  if (!st.ok()) {
    ERR_clear_error();
    // Returning drops the only reference to the half-built context, and any client check it owns
    // goes with it.
    return st.error();
  }
  // The enum values are passed straight on, so they must equal OpenSSL's protocol version numbers.
  if (SSL_CTX_set_min_proto_version(h, static_cast<int>(c.minVersion)) != 1 ||
      SSL_CTX_set_max_proto_version(h, static_cast<int>(c.maxVersion)) != 1) {
    return Error::New(fmt::format("{}.min_version: {}", kPath, OpenSslReason()));
  }
  long options = SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION;
  if (c.preferServerCipherSuites) options |= SSL_OP_CIPHER_SERVER_PREFERENCE;
  // This adds to the options already set on the context; it clears none.
  SSL_CTX_set_options(h, options);
  // Idle connections give their record buffers back.
  SSL_CTX_set_mode(h, SSL_MODE_RELEASE_BUFFERS);
  // No session cache on the server: resumption rides on session tickets, so
  // memory never grows with the number of clients seen. The id context lets
  // resumption work alongside client certificates.
  SSL_CTX_set_session_cache_mode(h, SSL_SESS_CACHE_OFF);
  static constexpr unsigned char kSessionContext[] = "mirebeck";
  // The terminating NUL is left out, so the id is 8 bytes, the same for every context made here.
  SSL_CTX_set_session_id_context(h, kSessionContext, sizeof kSessionContext - 1);
  // SSL_get_error looks at this queue, so a leftover entry could make a later connection on this
  // thread seem to fail.
  ERR_clear_error();
  return ctx;
}

}  // namespace mirebeck::webconfig
