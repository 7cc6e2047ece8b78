/*
 * Carries the process from command line to exit. SetUp reads the configuration and builds the
 * routes, a second thread serves, and the starting thread sleeps on exitSignal until a signal
 * arrives or serving ends, then stops the server. A scrape runs through the handlers in order and
 * reaches the metrics output only if none of them sets an error. SetUp has to succeed before Run,
 * because it creates server_ and fills the handlers that requests later read without a lock.
 */
#include "server/server.h"

#include <thread>

#include "config/config_file.h"
#include "exporter/registry.h"
#include "flags/command_line.h"
#include "flags/values.h"
#include "logger/service_log.h"
#include "logger/size.h"
#include "prom/exposition.h"
#include "server/favicon.h"
#include "server/landing_page.h"
#include "server/ratelimit_middleware.h"
#include "utils/host_port.h"
#include "utils/quote.h"
#include "webconfig/source.h"

namespace mirebeck::server {

void ExitSignal::Close() {
  utils::MutexLock lock(mu_);
  // Changed under the mutex that Wait holds while testing it, so a waiter cannot see false, miss
  // the wake-up and sleep on. The flag is never cleared, so a Wait that starts after Close returns
  // at once.
  closed_ = true;
  cv_.SignalAll();
}

void ExitSignal::Wait() {
  utils::MutexLock lock(mu_);
  while (!closed_) cv_.Wait(mu_);
}

bool ExitSignal::Closed() {
  utils::MutexLock lock(mu_);
  return closed_;
}

Server::Server(std::string name, std::string version, std::shared_ptr<prom::MetricsRegistry> reg)
    : Name(std::move(name)), Version(std::move(version)), promReg(std::move(reg)) {}

std::unique_ptr<Server> NewServer(std::string name, std::string version,
                                  std::shared_ptr<prom::MetricsRegistry> promReg) {
  return std::make_unique<Server>(std::move(name), std::move(version), std::move(promReg));
}

void Server::PrintVersion() {
  logger::Infof("{} version: {}\n", Name, Version);
}

void Server::Exit() {
  std::call_once(callback_, [this] { exitSignal.Close(); });
}

void Server::Use(std::vector<HandlerFunc> steps) {
  for (auto& s : steps) handlers.push_back(std::move(s));
}

Status Server::SetUp(int argc, char** argv) {
  // Comes first because the path of the configuration file is itself an option; the log settings,
  // port and metrics path are then taken from that file.
  flags::ParseCommandLine(argc, argv, {.name = Name, .version = Version});
  (void)loadConfig();
  if (Status st = setupLog(); !st.ok()) {
    logger::Errorf("SetUp error: {}", st.error());
    return st;
  }
  if (Status st = setupHttpServer(); !st.ok()) {
    logger::Errorf("SetUp error: {}", st.error());
    return st;
  }
  const flags::Values& opts = **flags::Get();
  // Unlike a log or HTTP failure, an error here is only logged and the start goes on.
  if (Status st = config::Unpack(opts.config, ExporterConfig); !st.ok()) {
    logger::Errorf("Failed to unpack config: {}", st.error());
    logger::Infof("Use default config");
  }
  // Applied after Unpack so that the command line wins over the file.
  if (!opts.scrapeUri.empty()) {
    logger::Infof("Using command-line parameters to override configuration parameters");
    ExporterConfig.ScrapeUri = opts.scrapeUri;
  }
  return Status::Ok();
}

// Returns Ok on every path: a file that cannot be read or parsed is logged and does not stop the
// start.
Status Server::loadConfig() {
  const std::string& path = (**flags::Get()).config;
  auto text = config::ReadConfigFile(path);
  if (!text.ok()) {
    logger::Errorf("Failed to read config file: {}", text.error());
    logger::Infof("Use default config");
    return Status::Ok();
  }
  if (Status st = exporter::ParseConfigYaml(*text, CommonConfig); !st.ok()) {
    logger::Errorf("Failed to parse config file: {}", st.error());
    logger::Infof("Use default config");
    return Status::Ok();
  }
  logger::Infof("Loaded config file from: {}", path);
  logger::Infof("CommonConfig file loaded");
  return Status::Ok();
}

Status Server::setupLog() {
  const logger::Config& cfg = CommonConfig.Logging;
  // Parsed before logger::Init, so a bad size returns with the logging set-up left as it was.
  auto size = logger::ParseSize(cfg.MaxSize);
  if (!size.ok()) {
    logger::Errorf("Parsing log size failed: {}", size.error());
    return size.error();
  }
  logger::Init(std::make_unique<logger::FileRotator>(cfg.LogPath, *size, cfg.MaxAge), cfg.Level);
  return Status::Ok();
}

namespace {
// setupHttpServer discards the results of mux->Handle, so a clash with its fixed routes has to be
// caught here. "/metrics" passes, "metrics" fails the first test and "/healthz" the second.
Status CheckMetricsPath(const std::string& path) {
  if (path.empty() || path.front() != '/') {
    return Error::New(fmt::format("invalid metrics path {}: it must begin with \"/\"", utils::Quote(path)));
  }
  if (path == "/" || path == "/healthz" || path == "/favicon.ico") {
    return Error::New(fmt::format("invalid metrics path {}: it is a fixed route", utils::Quote(path)));
  }
  return Status::Ok();
}
}  // namespace

Status Server::setupHttpServer() {
  exporter::RegisterPrometheus(*promReg);
  auto mux = std::make_shared<http::ServeMux>();
  if (Status st = CheckMetricsPath(CommonConfig.MetricsPath); !st.ok()) return st;
  (void)mux->Handle("/healthz", [this](const http::HttpRequest& r, http::ResponseWriter& w) { healthzHandler(r, w); });
  (void)mux->Handle(
      CommonConfig.MetricsPath, [this](const http::HttpRequest& r, http::ResponseWriter& w) { ServeHTTP(r, w); },
      /*blocking=*/true);
  if (auto values = flags::Get(); values.ok()) {
    if (auto step =
            RatelimitFromOptions((*values)->useRatelimit, (*values)->rateLimitInterval, (*values)->rateLimitSize)) {
      // The step limits the metrics path alone: ServeHTTP is what runs `handlers`, while the
      // health, landing page and icon routes bypass them.
      Use({std::move(*step)});
    }
  }

  // Port 0 is accepted; binding a socket to it lets the system pick a free port, which BoundPort
  // can report once listening.
  if (CommonConfig.Port < 0 || CommonConfig.Port > 65535) {
    return Error::New(fmt::format("invalid port {}: it must be between 0 and 65535", CommonConfig.Port));
  }
  // TLS and authentication, when a web configuration file is given; one
  // that cannot be loaded stops the start before anything listens.
  std::shared_ptr<webconfig::WebConfigSource> security;
  if (auto values = flags::Get(); values.ok() && !(*values)->webConfigFile.empty()) {
    auto source = webconfig::WebConfigSource::Open((*values)->webConfigFile);
    if (!source.ok()) return source.error();
    security = std::move(*source);
    logger::Infof("Loaded web config file from: {}", (*values)->webConfigFile);
  }

  // "[::1]:9126" for an IPv6 literal, so the line below is a valid URL.
  const std::string addr = utils::JoinHostPort(CommonConfig.Address, std::to_string(CommonConfig.Port));
  // Read while `security` is still held here; it is moved into the server options below.
  const char* scheme = security && security->Tls() ? "https" : "http";
  std::fputs(fmt::format("Listening and serving {} on [{}://{}]\n", Name, scheme, addr).c_str(), stdout);
  // Standard output is usually fully buffered when it is not a terminal, so without the flush the
  // line could stay unseen while the server runs.
  std::fflush(stdout);

  http::ServerOptions opts;
  opts.address = CommonConfig.Address;
  opts.port = std::to_string(CommonConfig.Port);
  opts.security = std::move(security);
  // The mux is shared with the server before "/" and "/favicon.ico" are added to it. That works
  // because serving starts only in Run, after set-up is complete.
  auto server = std::make_unique<http::HttpServer>(std::move(opts), mux);

  auto page = NewLandingPage("", Name, {{CommonConfig.MetricsPath, "Metrics"}, {"/healthz", "Health Check"}}, Version);
  if (!page.ok()) {
    logger::Errorf("Failed to create landing page: {}", page.error());
    return page.error();
  }
  // Shared with the route's lambda, which keeps the page alive after this function returns.
  auto landingPage = std::make_shared<const LandingPageHandler>(std::move(*page));
  (void)mux->Handle(
      "/", [landingPage](const http::HttpRequest& r, http::ResponseWriter& w) { landingPage->ServeHTTP(r, w); });
  (void)mux->Handle("/favicon.ico", [icon = NewFavicon(FaviconBytes())](
                                        const http::HttpRequest& r, http::ResponseWriter& w) { icon.ServeHTTP(r, w); });

  // Stored last, so a failure above leaves server_ null, a state that Stop and BoundPort both
  // check for.
  server_ = std::move(server);
  logger::Infof("Server is running on {}", addr);
  return Status::Ok();
}

void Server::ServeHTTP(const http::HttpRequest& req, http::ResponseWriter& w) {
  Request r = NewRequest(req, w, handlers);
  for (const auto& step : r.handlers) {
    step(r);
    // The step has already written the whole answer, so nothing may be added. A scrape refused by
    // the limiter ends here without StreamMetrics being called.
    if (r.error) return;
  }
  const auto accept = req.header.Get("Accept");
  const auto encodings = req.header.Values("Accept-Encoding");
  prom::Exposition e = prom::StreamMetrics(*promReg, exposition_, accept, encodings);
  for (const auto& [k, v] : e.headers) w.Header().Set(k, v);
  w.WriteHeader(e.status);
  // A large answer is encoded while it is sent; a small one is handed over whole.
  if (e.stream) {
    w.SetBodySource(std::move(e.stream));
  } else {
    w.Body() = std::move(e.body);
  }
}

// For a Name of "demo" the body is {"status":"ok","message":"demo is running normally."} and a
// newline. Both values go through the JSON helper, so a quote in Name cannot break the document.
void Server::healthzHandler(const http::HttpRequest& req, http::ResponseWriter& w) {
  const std::string message = fmt::format("{} is running normally.", Name);
  w.Header().Set("Content-Type", "application/json");
  std::string body = "{\"status\":";
  utils::AppendJsonString(body, "ok");
  body += ",\"message\":";
  utils::AppendJsonString(body, message);
  body += "}\n";
  w.WriteHeader(200);
  if (Status st = w.Write(body); !st.ok()) {
    logger::WithFields({{"method", req.method}, {"path", req.path}, {"error", st.error()}})
        .Errorf("Failed to write healthz response to client");
  }
}

Status Server::Run() {
  {
    utils::MutexLock lock(signalsMu_);
    signals_ = std::make_unique<utils::SignalWatcher>([this](int signo) {
      logger::Infof("service received signal: {}", utils::SignalName(signo));
      // Only wakes the thread waiting on exitSignal. That thread calls Stop, so the watcher is not
      // stopped from inside its own callback.
      Exit();
    });
  }
  logger::Infof("{} sucessfully setup. SetUp running.", Name);
  logger::Infof("Runing  {}", Name);
  Status st = server_->ListenAndServe();
  // kServerClosed is how serving ends after an orderly shutdown, so it counts as success.
  if (!st.ok() && !st.error().Is(http::kServerClosed)) {
    logger::Errorf("ListenAndServe Error: {}\n", st.error());
    return st;
  }
  return Status::Ok();
}

void Server::Stop() {
  logger::Infof("Stopping Server");
  logger::LogOutput("Shutting down server...");
  {
    utils::MutexLock lock(signalsMu_);
    if (signals_) signals_->Stop();
  }
  if (!server_) return;
  Status st = server_->Shutdown(std::chrono::seconds(1));
  if (!st.ok()) {
    if (st.error().Is(http::kDeadlineExceeded)) {
      // Only a missed deadline sets this flag; other shutdown errors are just logged. The free
      // function Run uses it to decide whether the server may be destroyed.
      shutdownTimedOut_ = true;
      logger::Warnf("Server shutdown timed out");
    } else {
      logger::Errorf("Server Shutdown Error: {}", st.error());
    }
    return;
  }
  logger::Infof("Server gracefully stopped");
}

unsigned short Server::BoundPort() const {
  return server_ ? server_->BoundPort() : 0;
}

Status Run(const std::string& name, std::string version, int argc, char** argv, bool* timedOut) {
  logger::InitDefaultLog();
  if (version.empty()) version = "1.0.0";
  auto reg = std::make_shared<prom::MetricsRegistry>();
  auto srv = NewServer(name, version, reg);
  // Printed before SetUp, which may end the process on a help request.
  srv->PrintVersion();
  if (Status st = srv->SetUp(argc, argv); !st.ok()) {
    logger::Errorf("SetUp error: {}", st.error());
    return st;
  }
  // Captures `srv` by reference, so the thread must be joined before this function returns.
  std::thread serving([&srv] {
    Status st = srv->Run();
    if (!st.ok()) {
      logger::Errorf("Run error: {}", st.error());
      srv->Error = st.error();
    }
    // Called however serving ended; otherwise a failure to listen would leave the Wait below
    // blocked until a signal came.
    srv->Exit();
  });
  srv->exitSignal.Wait();
  srv->Stop();
  // Error is written by the serving thread without a lock, and the join is what makes reading it
  // below free of a race.
  serving.join();
  logger::Infof("Exit exporter server completed");
  if (timedOut != nullptr) *timedOut = srv->ShutdownTimedOut();
  if (srv->Error) return *srv->Error;
  if (srv->ShutdownTimedOut()) {
    // Requests still run on worker threads: the server must not be torn down
    // under them; the caller ends the process at once.
    (void)srv.release();
  }
  return Status::Ok();
}

}  // namespace mirebeck::server
