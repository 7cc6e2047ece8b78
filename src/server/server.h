// Server: the process object. It owns the configuration, the metrics
// registry, the middleware steps of the metrics path and the HTTP server,
// and runs the life of the program: set-up, serving, stop.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/settings.h"
#include "exporter/config.h"
#include "http/mux.h"
#include "http/server.h"
#include "prom/exposition_cache.h"
#include "prom/registry.h"
#include "server/request.h"
#include "utils/mutex.h"
#include "utils/result.h"
#include "utils/signals.h"

namespace mirebeck::server {

// A one-shot signal: closed once, waited on by any number of threads.
class ExitSignal {
 public:
  void Close() EXCLUDES(mu_);
  void Wait() EXCLUDES(mu_);
  bool Closed() EXCLUDES(mu_);

 private:
  utils::Mutex mu_;
  utils::CondVar cv_;
  bool closed_ GUARDED_BY(mu_) = false;
};

class Server {
 public:
  Server(std::string name, std::string version, std::shared_ptr<prom::MetricsRegistry> promReg);

  std::string Name;
  std::string Version;
  exporter::Config CommonConfig;
  std::shared_ptr<prom::MetricsRegistry> promReg;
  std::vector<HandlerFunc> handlers;
  ExitSignal exitSignal;
  std::optional<mirebeck::Error> Error;  // written by the serving task before Exit
  config::Settings ExporterConfig;

  // Parses the command line, loads the configuration, sets up the service
  // log and the HTTP side. A help request or a bad command line ends the
  // process here.
  Status SetUp(int argc, char** argv);
  // Starts the signal task and serves until the HTTP server is closed.
  Status Run();
  // Graceful shutdown of the HTTP server with a one-second deadline.
  void Stop();
  // Closes the exit signal the first time; later calls do nothing. Safe from
  // several threads; every caller returns after the close has happened.
  void Exit();
  void PrintVersion();
  // Appends middleware steps; only during set-up.
  void Use(std::vector<HandlerFunc> steps);
  // The handler of the metrics path.
  void ServeHTTP(const http::HttpRequest& req, http::ResponseWriter& w);
  // The health answer.
  void healthzHandler(const http::HttpRequest& req, http::ResponseWriter& w);

  // True when Stop gave up at its deadline with requests still running.
  bool ShutdownTimedOut() const { return shutdownTimedOut_; }
  // The port the HTTP server is bound to (0 before listening).
  unsigned short BoundPort() const;

 private:
  Status loadConfig();
  Status setupLog();
  Status setupHttpServer();

  std::once_flag callback_;
  // What scrapes of the metrics path keep of their answers for the next ones.
  prom::ExpositionCache exposition_;
  std::unique_ptr<http::HttpServer> server_;
  // Started by Run on the serving thread and stopped by Stop on the main
  // thread, which a signal may wake before Run has even stored it.
  utils::Mutex signalsMu_;
  std::unique_ptr<utils::SignalWatcher> signals_ GUARDED_BY(signalsMu_);
  bool shutdownTimedOut_ = false;
};

std::unique_ptr<Server> NewServer(std::string name, std::string version,
                                  std::shared_ptr<prom::MetricsRegistry> promReg);

// The whole life of the program. Returns the error that serving ended with,
// if any. `timedOut` tells whether the stop gave up on running requests.
Status Run(const std::string& name, std::string version, int argc, char** argv, bool* timedOut = nullptr);

}  // namespace mirebeck::server
