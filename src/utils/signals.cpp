/*
 * Receives SIGINT and SIGTERM on a thread of its own through a descriptor instead of a signal
 * handler. BlockTerminationSignals has to run before other threads start, because threads inherit
 * the mask and a signal could otherwise be delivered to one that leaves it unblocked. The
 * watcher's thread polls a signalfd and an eventfd: the first signal read is passed to onSignal, a
 * write from Stop ends the wait, and either way the loop is over.
 */
#include "utils/signals.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <thread>

#include "utils/unique_fd.h"

namespace mirebeck::utils {

namespace {
sigset_t TerminationSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}
}  // namespace

void BlockTerminationSignals() {
  sigset_t set = TerminationSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::string SignalName(int signo) {
  switch (signo) {
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    default: return "signal " + std::to_string(signo);
  }
}

class SignalWatcher::Impl {
 public:
  explicit Impl(std::function<void(int)> onSignal) : onSignal_(std::move(onSignal)) {
    sigset_t set = TerminationSet();
    sigfd_.Reset(::signalfd(-1, &set, SFD_CLOEXEC));
    stopfd_.Reset(::eventfd(0, EFD_CLOEXEC));
    thread_ = std::thread([this] { Loop(); });
  }
  ~Impl() {
    Stop();
    // The thread uses the descriptors and onSignal_, so it must end before they are destroyed. For
    // the same reason onSignal must not destroy the watcher: the thread would have to join itself.
    if (thread_.joinable()) thread_.join();
  }
  void Stop() {
    if (!stopfd_.Valid()) return;
    const std::uint64_t one = 1;
    (void)!::write(stopfd_.Get(), &one, sizeof one);
  }

 private:
  void Loop() {
    for (;;) {
      pollfd fds[2] = {{sigfd_.Get(), POLLIN, 0}, {stopfd_.Get(), POLLIN, 0}};
      const int n = ::poll(fds, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Looked at first, so that a stop wins when a signal is ready as well.
      if (fds[1].revents != 0) return;
      if (fds[0].revents != 0) {
        signalfd_siginfo info{};
        const ssize_t r = ::read(sigfd_.Get(), &info, sizeof info);
        if (r != static_cast<ssize_t>(sizeof info)) continue;
        onSignal_(static_cast<int>(info.ssi_signo));
        return;
      }
    }
  }

  std::function<void(int)> onSignal_;
  UniqueFd sigfd_;
  UniqueFd stopfd_;
  std::thread thread_;
};

SignalWatcher::SignalWatcher(std::function<void(int)> onSignal) : impl_(std::make_unique<Impl>(std::move(onSignal))) {}
// Defaulted here, where Impl is complete, as unique_ptr needs in order to delete it.
SignalWatcher::~SignalWatcher() = default;
void SignalWatcher::Stop() {
  impl_->Stop();
}

}  // namespace mirebeck::utils
