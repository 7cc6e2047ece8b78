/*
 * Speaks HTTPS over one blocking connection. The constructor goes through context settings,
 * stream, TCP connection and handshake in that order; the first step to fail fills error_ and
 * returns, leaving connected_ false. Request checks that flag, then writes and reads on the same
 * stream, one exchange at a time.
 */
#include "support/tls_client.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <optional>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/http.hpp>

namespace mirebeck::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

// Members are destroyed in reverse order, so the stream goes before the io_context its socket
// belongs to.
struct TlsClient::Impl {
  net::io_context ioc;
  net::ssl::context ctx{net::ssl::context::tls_client};
  // Made once the context is set up: a stream takes the context's settings
  // when it is made.
  std::optional<net::ssl::stream<net::ip::tcp::socket>> stream;
  // Kept between requests because a read may take in bytes beyond the current answer, which belong
  // to the next one.
  beast::flat_buffer buffer;
};

TlsClient::TlsClient(unsigned short port, TlsClientOptions o) : impl_(std::make_unique<Impl>()) {
  beast::error_code ec;
  SSL_CTX* ctx = impl_->ctx.native_handle();
  if (o.minVersion != 0) SSL_CTX_set_min_proto_version(ctx, o.minVersion);
  if (o.maxVersion != 0) SSL_CTX_set_max_proto_version(ctx, o.maxVersion);
  if (!o.caFile.empty()) {
    impl_->ctx.load_verify_file(o.caFile, ec);
    if (ec) {
      error_ = "load " + o.caFile + ": " + ec.message();
      return;
    }
    impl_->ctx.set_verify_mode(net::ssl::verify_peer);
  }
  if (!o.certFile.empty()) {
    impl_->ctx.use_certificate_chain_file(o.certFile, ec);
    // Skipped after a failed certificate load, since a second call would overwrite ec and hide the
    // first error.
    if (!ec) impl_->ctx.use_private_key_file(o.keyFile, net::ssl::context::pem, ec);
    if (ec) {
      error_ = "client certificate: " + ec.message();
      return;
    }
  }
  impl_->stream.emplace(impl_->ioc, impl_->ctx);
  SSL* ssl = impl_->stream->native_handle();
  if (!o.caFile.empty()) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    if (X509_VERIFY_PARAM_set1_ip_asc(param, o.host.c_str()) != 1) {
      X509_VERIFY_PARAM_set1_host(param, o.host.c_str(), 0);
    }
  }
  auto& sock = impl_->stream->next_layer();
  sock.connect({net::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) {
    error_ = "connect: " + ec.message();
    return;
  }
  timeval tv{10, 0};
  ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  impl_->stream->handshake(net::ssl::stream_base::client, ec);
  if (ec) {
    error_ = "handshake: " + ec.message();
    return;
  }
  connected_ = true;
}

TlsClient::~TlsClient() = default;

std::string TlsClient::PeerSerial() const {
  // Returns a reference of our own, released by X509_free below; the serial number stays owned by
  // the certificate. The stream must exist, so call this only once connected.
  X509* cert = SSL_get1_peer_certificate(impl_->stream->native_handle());
  if (cert == nullptr) return "";
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
  char* hex = bn != nullptr ? BN_bn2hex(bn) : nullptr;
  std::string out = hex != nullptr ? hex : "";
  OPENSSL_free(hex);
  BN_free(bn);
  X509_free(cert);
  return out;
}

std::optional<HttpResponse> TlsClient::Request(const std::string& method, const std::string& target,
                                               const std::vector<std::pair<std::string, std::string>>& headers) {
  if (!connected_) return std::nullopt;
  bhttp::request<bhttp::string_body> req{bhttp::string_to_verb(method), target, 11};
  req.set(bhttp::field::host, "127.0.0.1");
  // set replaces a field of the same name, so a caller's Host overrides the default and the last
  // of several equal names wins.
  for (const auto& [k, v] : headers) req.set(k, v);
  beast::error_code ec;
  bhttp::write(*impl_->stream, req, ec);
  if (ec) {
    error_ = "write: " + ec.message();
    return std::nullopt;
  }
  bhttp::response_parser<bhttp::string_body> parser;
  // The limit is 64 MiB (67108864 bytes); a longer body makes the read fail.
  parser.body_limit(64 << 20);
  // An answer to HEAD may announce a Content-Length without sending a body; unless told to skip
  // it, the parser would wait for those bytes.
  parser.skip(method == "HEAD");
  bhttp::read(*impl_->stream, impl_->buffer, parser, ec);
  if (ec) {
    error_ = "read: " + ec.message();
    return std::nullopt;
  }
  const auto& res = parser.get();
  HttpResponse out;
  out.status = static_cast<int>(res.result_int());
  out.statusLine = "HTTP/1.1 " + std::to_string(out.status) + " " + std::string(res.reason());
  // Repeated fields stay separate entries, in the order the parser holds them.
  for (const auto& f : res) out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  out.body = res.body();
  return out;
}

std::string BasicAuthorization(const std::string& user, const std::string& password) {
  const std::string plain = user + ":" + password;
  std::string encoded(beast::detail::base64::encoded_size(plain.size()), '\0');
  // encode returns the number of characters written; "a:b" is 3 bytes and becomes the 4 characters
  // "YTpi".
  encoded.resize(beast::detail::base64::encode(encoded.data(), plain.data(), plain.size()));
  return "Basic " + encoded;
}

}  // namespace mirebeck::testing
