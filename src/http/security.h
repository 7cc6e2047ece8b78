// SecurityPolicy: what the web configuration asks of connections and
// answers - TLS, basic authentication, extra answer headers - and
// PolicySource, which hands out the policy in force.
//
// A policy is immutable once made and shared: a connection keeps the policy
// it was accepted under for its TLS session, while each request is checked
// against the newest one, so a removed user is refused on connections that
// are already open.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "http/basic_auth.h"

namespace boost::asio::ssl {
class context;
}

namespace mirebeck::http {

struct SecurityPolicy {
  // Server side of TLS; null for plain HTTP. Non-const because Asio's
  // streams take the context by reference; it is never changed once made.
  std::shared_ptr<boost::asio::ssl::context> tls;
  // Null when no authentication is required.
  std::shared_ptr<const BasicAuth> auth;
  // Added to every answer of a handler that has not set the field itself.
  std::vector<std::pair<std::string, std::string>> headers;
};

class PolicySource {
 public:
  virtual ~PolicySource() = default;
  // The policy in force; never null. Safe from any thread; cheap enough to
  // ask on every connection and request.
  virtual std::shared_ptr<const SecurityPolicy> Current() = 0;
};

}  // namespace mirebeck::http
