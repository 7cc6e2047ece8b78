/*
 * Launches the exporter on a free loopback port with a generated configuration and blocks until
 * its health endpoint answers or the wait runs out. The outcome is stored rather than thrown, so a
 * test has to check Healthy() before going on and can print Diagnostics() when it is false. The
 * log is read from the temporary folder afresh at each call.
 */
#include "support/running_exporter.h"

#include <sys/stat.h>

#include <thread>

namespace mirebeck::testing {

namespace {

// Polls /healthz over HTTPS until it answers 200, or the time is up.
bool WaitForHealthyTls(unsigned short port, const RunningExporterOptions& o) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    // A TlsClient connects once, in its constructor, so every round needs a new one; while the
    // port still refuses connections, Connected() is false and the round is simply repeated.
    TlsClient client(port, *o.tls);
    if (client.Connected()) {
      std::vector<std::pair<std::string, std::string>> headers;
      if (!o.authorization.empty()) headers.emplace_back("Authorization", o.authorization);
      auto r = client.Request("GET", "/healthz", headers);
      if (r && r->status == 200) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace

RunningExporter::RunningExporter(std::vector<std::string> extraArgs)
    : RunningExporter(RunningExporterOptions{.args = std::move(extraArgs)}) {}

RunningExporter::RunningExporter(RunningExporterOptions options) : port_(FreePort()) {
  std::vector<std::string> extraArgs = std::move(options.args);
  ::mkdir(TextfileDir().c_str(), 0755);
  const std::string config =
      dir_.WriteFile("mirebeck.yaml", "address: 127.0.0.1\nport: " + std::to_string(port_) +
                                          "\nlog:\n  log_path: " + dir_.Join("log/mirebeck.log") + "\n  level: info\n");
  std::vector<std::string> argv{ExporterBinary(), "-c", config, "--collector.textfile.directory=" + TextfileDir()};
  // The caller's options follow the generated ones on the command line.
  argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
  proc_ = std::make_unique<ChildProcess>(std::move(argv));
  // Only args was moved out of options, so the TLS settings and the authorization are still intact
  // here.
  healthy_ = options.tls ? WaitForHealthyTls(port_, options) : WaitForHealthy(port_);
}

std::string RunningExporter::Log() const {
  return ReadWholeFile(dir_.Join("log/mirebeck.log"));
}

std::string RunningExporter::Diagnostics() const {
  return "standard error:\n" + proc_->Stderr() + "\nlog file:\n" + ReadWholeFile(dir_.Join("log/mirebeck.log")) +
         "\nstandard output (tail):\n" + [this] {
           const std::string out = proc_->Stdout();
           // Keeps the last 4000 bytes: of 5000, the text from offset 1000 on.
           return out.size() > 4000 ? out.substr(out.size() - 4000) : out;
         }();
}

}  // namespace mirebeck::testing
