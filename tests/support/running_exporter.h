// RunningExporter: the built exporter started for a test on a free loopback
// port, with its log file and a text-file folder in a temporary folder.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"
#include "support/tls_client.h"

namespace mirebeck::testing {

struct RunningExporterOptions {
  std::vector<std::string> args = {};  // extra options
  // When set, health is asked over HTTPS with these client settings.
  std::optional<TlsClientOptions> tls = {};
  // The Authorization field of that health request, when set.
  std::string authorization = {};
};

class RunningExporter {
 public:
  // Starts the exporter with -c <generated configuration>, the text-file
  // folder TextfileDir() and the extra options; Healthy() tells whether it
  // came up.
  explicit RunningExporter(std::vector<std::string> extraArgs = {});
  explicit RunningExporter(RunningExporterOptions options);

  bool Healthy() const { return healthy_; }
  unsigned short Port() const { return port_; }
  pid_t Pid() const { return proc_->Pid(); }
  // The log file's content so far, and standard output.
  std::string Log() const;
  std::string Stdout() const { return proc_->Stdout(); }
  std::string BaseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Where .prom files for the text-file collector go; write them before
  // the first scrape, which reads them.
  std::string TextfileDir() const { return dir_.Join("textfile"); }
  // Start-up log, log file and standard output, for failure messages.
  std::string Diagnostics() const;

 private:
  TempDir dir_;
  unsigned short port_;
  std::unique_ptr<ChildProcess> proc_;
  bool healthy_ = false;
};

}  // namespace mirebeck::testing
