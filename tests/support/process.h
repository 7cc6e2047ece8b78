// ChildProcess: runs a program for a test, with standard output and standard
// error captured in files, and kills it if the test forgets.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.h"

namespace mirebeck::testing {

class ChildProcess {
 public:
  struct Options {
    // Runs the child in a process group of its own, which Signal and the
    // destructor then address whole: for programs that start helpers.
    bool ownProcessGroup = false;
    // Descriptors handed to the child: (descriptor here, its number in the
    // child). Give descriptors above 4, so none is its own target.
    std::vector<std::pair<int, int>> passFds = {};
  };

  // argv[0] is the program path. `env` entries ("K=V") are added to the
  // test's own environment.
  ChildProcess(std::vector<std::string> argv, std::vector<std::string> env = {});
  ChildProcess(std::vector<std::string> argv, std::vector<std::string> env, Options options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool Started() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }
  void Signal(int signo);
  // The exit status (or 128 + signal), or nullopt when still running after the timeout.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  std::string Stdout() const;
  std::string Stderr() const;

 private:
  TempDir dir_;
  bool group_ = false;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
unsigned short FreePort();

// Polls until 127.0.0.1:port answers GET /healthz, or the timeout passes.
bool WaitForHealthy(unsigned short port, std::chrono::milliseconds timeout = std::chrono::seconds(20));

// The path of the built exporter binary.
std::string ExporterBinary();

// The build folder (where test artefacts go, under test-artifacts/), the
// source tree, and the version text the exporter was built with.
std::string BuildDir();
std::string SourceDir();
std::string BuiltVersion();

// The fixed folder under which the binary names its source files, whatever
// folder it was built in.
std::string SourcePrefix();

// Whether this build is of the kind that is shipped: optimised and hardened,
// without sanitizers.
bool IsReleaseBuild();

// The full path of an executable found through PATH, or "" when there is none.
std::string FindProgram(const std::string& name);

// What a program that ran to its end left behind: its status (none when it
// was still running at the time limit, and then killed) and both outputs.
struct Finished {
  std::optional<int> status;
  std::string out;
  std::string err;
};

Finished RunToEnd(std::vector<std::string> argv, std::chrono::milliseconds timeout = std::chrono::seconds(60));

}  // namespace mirebeck::testing
