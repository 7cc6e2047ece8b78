// Termination signals: blocked in every thread, delivered to one watcher.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace mirebeck::utils {

// Blocks SIGINT and SIGTERM in the calling thread and every thread it starts
// afterwards. Call first thing in main, before any thread exists.
void BlockTerminationSignals();

// The conventional name of a signal: "interrupt" for SIGINT, "terminated"
// for SIGTERM.
std::string SignalName(int signo);

// Waits on a thread of its own for the first SIGINT or SIGTERM, then calls
// the callback once with the signal number and ends. Stop() ends the wait
// early; later signals stay blocked and are ignored.
class SignalWatcher {
 public:
  explicit SignalWatcher(std::function<void(int)> onSignal);
  ~SignalWatcher();  // Stops and joins.
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

  void Stop();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace mirebeck::utils
