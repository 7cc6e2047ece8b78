// TlsClient: a small blocking HTTPS/1.1 client for tests, on Boost.Beast
// and OpenSSL: one connection to 127.0.0.1, the handshake at construction,
// then requests in sequence on it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/http_client.h"

namespace mirebeck::testing {

struct TlsClientOptions {
  std::string caFile = {};                  // the server's certificate must chain to it; empty: not checked
  std::string certFile = {}, keyFile = {};  // a client certificate, when set
  int minVersion = 0, maxVersion = 0;       // TLS1_2_VERSION and so on; 0: the library's choice
  std::string host = "127.0.0.1";           // checked against the server's certificate
};

class TlsClient {
 public:
  TlsClient(unsigned short port, TlsClientOptions options = {});
  ~TlsClient();
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;

  // Whether the handshake succeeded; Error() says why not.
  bool Connected() const { return connected_; }
  const std::string& Error() const { return error_; }
  // The server certificate's serial number in hex, once connected.
  std::string PeerSerial() const;

  // One request and its answer; nullopt (with Error() set) when the
  // connection fails or times out (10 s).
  std::optional<HttpResponse> Request(const std::string& method, const std::string& target,
                                      const std::vector<std::pair<std::string, std::string>>& headers = {});

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  bool connected_ = false;
  std::string error_;
};

// "Basic <base64 of user:password>".
std::string BasicAuthorization(const std::string& user, const std::string& password);

}  // namespace mirebeck::testing
