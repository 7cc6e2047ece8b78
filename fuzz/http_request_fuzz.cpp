// Bytes from a connection through the server's request path: Beast's parser
// with the server's limits, the conversion into a Request with its target
// checks, then the router and the handlers of the real routes (metrics,
// health, landing page, icon), as many pipelined requests as the input holds.
#include <boost/beast/http/parser.hpp>
#include <memory>

#include "fuzz_support.h"
#include "http/message.h"
#include "http/mux.h"
#include "http/server.h"
#include "prom/registry.h"
#include "server/favicon.h"
#include "server/landing_page.h"
#include "server/server.h"

namespace {

using namespace mirebeck;
namespace bhttp = boost::beast::http;

struct Routes {
  Routes() {
    (void)mux.Handle("/healthz", [this](const http::Request& r, http::ResponseWriter& w) { srv.healthzHandler(r, w); });
    (void)mux.Handle("/metrics", [this](const http::Request& r, http::ResponseWriter& w) { srv.ServeHTTP(r, w); },
                     /*blocking=*/true);
    auto page = server::NewLandingPage("", "mirebeck", {{"/metrics", "Metrics"}, {"/healthz", "Health Check"}}, "1.0.0");
    if (!page.ok()) __builtin_trap();
    (void)mux.Handle("/", [landing = std::move(*page)](const http::Request& r, http::ResponseWriter& w) {
      landing.ServeHTTP(r, w);
    });
    (void)mux.Handle("/favicon.ico", [icon = server::NewFavicon(server::FaviconBytes())](
                                         const http::Request& r, http::ResponseWriter& w) { icon.ServeHTTP(r, w); });
  }
  server::Server srv{"mirebeck", "1.0.0", std::make_shared<prom::Registry>()};
  http::ServeMux mux;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Routes routes;
  static const http::ServerOptions limits;
  boost::asio::const_buffer in(data, size);
  for (int message = 0; message < 8; ++message) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.eager(true);
    parser.header_limit(static_cast<std::uint32_t>(limits.headerLimit));
    parser.body_limit(limits.bodyLimit);
    boost::beast::error_code ec;
    while (in.size() > 0 && !parser.is_done()) {
      const std::size_t used = parser.put(in, ec);
      in += used;
      if (ec == bhttp::error::need_more) {
        ec = {};
        if (used == 0) break;
        continue;
      }
      if (ec) return 0;
    }
    if (!parser.is_done()) {
      parser.put_eof(ec);
      if (ec || !parser.is_done()) return 0;
    }
    auto msg = parser.release();
    const bool keepAlive = msg.keep_alive();
    http::Request req;
    if (!http::FromMessage(msg, "127.0.0.1:40000", req)) return 0;
    if (req.target != "*") {
      const http::Route route = routes.mux.Match(req);
      http::ResponseWriter w;
      route.handler(req, w);
      if (w.StatusCode() < 100 || w.StatusCode() > 999) __builtin_trap();
    }
    if (!keepAlive) return 0;
  }
  return 0;
}
