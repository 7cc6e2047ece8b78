#include "support/running_exporter.h"

#include <sys/stat.h>

namespace mirebeck::testing {

RunningExporter::RunningExporter(std::vector<std::string> extraArgs) : port_(FreePort()) {
  ::mkdir(TextfileDir().c_str(), 0755);
  const std::string config =
      dir_.WriteFile("mirebeck.yaml", "address: 127.0.0.1\nport: " + std::to_string(port_) +
                                          "\nlog:\n  log_path: " + dir_.Join("log/mirebeck.log") + "\n  level: info\n");
  std::vector<std::string> argv{ExporterBinary(), "-c", config, "--collector.textfile.directory=" + TextfileDir()};
  argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
  proc_ = std::make_unique<ChildProcess>(std::move(argv));
  healthy_ = WaitForHealthy(port_);
}

std::string RunningExporter::Diagnostics() const {
  return "standard error:\n" + proc_->Stderr() + "\nlog file:\n" + ReadWholeFile(dir_.Join("log/mirebeck.log")) +
         "\nstandard output (tail):\n" + [this] {
           const std::string out = proc_->Stdout();
           return out.size() > 4000 ? out.substr(out.size() - 4000) : out;
         }();
}

}  // namespace mirebeck::testing
