// Bytes from a connection through the server's request path: the request
// reader with the server's limits (Beast's parser, the framing and Host
// checks, the bounds on header, chunk-size lines, trailers and body, the
// conversion into a Request), then the router and the handlers of the real
// routes (metrics, health, landing page, icon), as many pipelined requests as
// the input holds.
#include <algorithm>
#include <cstring>
#include <memory>

#include "fuzz_support.h"
#include "http/mux.h"
#include "http/request_reader.h"
#include "http/server.h"
#include "prom/registry.h"
#include "server/favicon.h"
#include "server/landing_page.h"
#include "server/server.h"

namespace {

using namespace mirebeck;

struct Routes {
  Routes() {
    (void)mux.Handle("/healthz",
                     [this](const http::HttpRequest& r, http::ResponseWriter& w) { srv.healthzHandler(r, w); });
    (void)mux.Handle(
        "/metrics", [this](const http::HttpRequest& r, http::ResponseWriter& w) { srv.ServeHTTP(r, w); },
        /*blocking=*/true);
    auto page =
        server::NewLandingPage("", "mirebeck", {{"/metrics", "Metrics"}, {"/healthz", "Health Check"}}, "1.0.0");
    if (!page.ok()) __builtin_trap();
    (void)mux.Handle("/", [landing = std::move(*page)](const http::HttpRequest& r, http::ResponseWriter& w) {
      landing.ServeHTTP(r, w);
    });
    (void)mux.Handle("/favicon.ico",
                     [icon = server::NewFavicon(server::FaviconBytes())](
                         const http::HttpRequest& r, http::ResponseWriter& w) { icon.ServeHTTP(r, w); });
  }
  server::Server srv{"mirebeck", "1.0.0", std::make_shared<prom::MetricsRegistry>()};
  http::ServeMux mux;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Routes routes;
  static const http::ServerOptions limits;
  if (size == 0) return 0;
  // The first byte is how many bytes each read delivers (0: as many as the
  // reader has room for), so requests are also parsed as they trickle in.
  const std::size_t piece = data[0] == 0 ? size : data[0];
  http::RequestReader reader(limits.headerLimit, limits.bodyLimit, "127.0.0.1:40000");
  std::size_t off = 1;
  for (int answered = 0; answered < 8;) {
    switch (reader.Next()) {
      case http::RequestReader::Step::kReady: {
        http::HttpRequest req = reader.TakeRequest();
        if (req.target != "*") {
          const http::Route route = routes.mux.Match(req);
          http::ResponseWriter w;
          route.handler(req, w);
          if (w.StatusCode() < 100 || w.StatusCode() > 999) __builtin_trap();
        }
        if (!reader.KeepAlive()) return 0;
        ++answered;
        continue;
      }
      case http::RequestReader::Step::kRefuse: {
        const int status = reader.RefusalStatus();
        if (status != 400 && status != 413 && status != 431 && status != 501) __builtin_trap();
        return 0;
      }
      case http::RequestReader::Step::kNeedMore: break;
    }
    if (off == size) return 0;
    const boost::asio::mutable_buffer room = reader.Prepare();
    if (room.size() == 0 || reader.Buffered() >= reader.BufferLimit()) __builtin_trap();
    const std::size_t n = std::min({room.size(), piece, size - off});
    std::memcpy(room.data(), data + off, n);
    reader.Commit(n);
    off += n;
  }
  return 0;
}
