// HttpServer: an HTTP/1.1 server on Boost.Beast with keep-alive, limits and a
// graceful shutdown.
//
// Connections are served on a few I/O threads; a route marked blocking runs
// on the I/O thread that read its request only while another I/O thread is
// free, and on a worker pool otherwise, so a slow scrape never delays other
// connections. Limits protect the process from slow or idle clients: a
// request must arrive within headerTimeout, an idle keep-alive connection is
// closed after idleTimeout, and every byte a connection holds is bounded
// (RequestReader: headerLimit for the request line and header fields,
// bodyLimit for the body). Writing an answer has no time limit, so a scrape
// in progress is never cut short.
//
// With a PolicySource (the web configuration) the server speaks TLS, asks
// for basic authentication and adds headers to its answers, as the policy
// says; without one it serves plain HTTP.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "http/mux.h"
#include "http/security.h"
#include "utils/duration.h"
#include "utils/result.h"

namespace mirebeck::http {

// What ListenAndServe returns once Shutdown has closed the server.
inline const Sentinel kServerClosed{"http: Server closed"};
// What Shutdown returns when connections were still busy at its deadline.
inline const Sentinel kDeadlineExceeded{"context deadline exceeded"};

struct ServerOptions {
  std::string address = "0.0.0.0";
  std::string port = "9126";
  utils::Duration headerTimeout = std::chrono::seconds(10);
  utils::Duration idleTimeout = std::chrono::minutes(2);
  std::size_t headerLimit = 32 * 1024;  // request line and header fields together
  std::size_t bodyLimit = 1024 * 1024;
  int ioThreads = 2;
  int workerThreads = 0;  // 0: twice the number of CPUs, at least 4
  // TLS, authentication and extra headers; null for plain HTTP without them.
  // A connection speaks TLS when the policy in force as it is accepted has
  // a TLS context.
  std::shared_ptr<PolicySource> security;
};

class HttpServer {
 public:
  HttpServer(ServerOptions options, std::shared_ptr<const ServeMux> mux);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Listens and serves until Shutdown; then returns kServerClosed. A listen
  // failure is returned at once ("listen tcp <addr>: bind: ...").
  Status ListenAndServe();

  // Stops accepting, closes idle connections, and waits for requests in
  // progress until the deadline; returns kDeadlineExceeded when some are
  // still running then. Safe to call from any thread, also before or without
  // ListenAndServe.
  Status Shutdown(utils::Duration deadline);

  // The port actually bound (useful with port "0"); 0 before listening.
  unsigned short BoundPort() const;

  class Impl;  // the implementation, visible to its connection sessions

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace mirebeck::http
