#include "utils/command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "utils/quote.h"
#include "utils/rlimit.h"
#include "utils/unique_fd.h"

extern char** environ;

namespace mirebeck::utils {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Used when PATH is not set, as the C library's own search does.
constexpr std::string_view kDefaultPath = "/bin:/usr/bin";

// Without a process descriptor, the wait for the child's end polls this often.
constexpr int kExitPollMillis = 10;

Error notFound(const std::string& name) {
  return Error::Wrapped(fmt::format("exec: {}: {}", Quote(name), kExecutableNotFound.text),
                        Error::From(kExecutableNotFound));
}

// posix_spawn's attribute and file-action objects, destroyed on every way out.
class SpawnSetup {
 public:
  SpawnSetup() {
    attrOk_ = posix_spawnattr_init(&attr_) == 0;
    actionsOk_ = posix_spawn_file_actions_init(&actions_) == 0;
  }
  ~SpawnSetup() {
    if (attrOk_) posix_spawnattr_destroy(&attr_);
    if (actionsOk_) posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // The child: standard output into outFd, the other two on /dev/null, no
  // other descriptor (even one a library opened without close-on-exec), an
  // empty signal mask (the exporter blocks its termination signals in every
  // thread), default dispositions for the signals a command expects to end
  // it, and a process group of its own.
  int Prepare(int outFd) {
    if (!attrOk_ || !actionsOk_) return ENOMEM;
    sigset_t empty;
    sigemptyset(&empty);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGPIPE);
    int rc = 0;
    if ((rc = posix_spawnattr_setsigmask(&attr_, &empty)) != 0) return rc;
    if ((rc = posix_spawnattr_setsigdefault(&attr_, &defaults)) != 0) return rc;
    if ((rc = posix_spawnattr_setpgroup(&attr_, 0)) != 0) return rc;
    if ((rc = posix_spawnattr_setflags(&attr_, static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                                                  POSIX_SPAWN_SETPGROUP))) != 0) {
      return rc;
    }
    if ((rc = posix_spawn_file_actions_adddup2(&actions_, outFd, STDOUT_FILENO)) != 0) return rc;
    if ((rc = posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0)) != 0) return rc;
    if ((rc = posix_spawn_file_actions_addopen(&actions_, STDERR_FILENO, "/dev/null", O_WRONLY, 0)) != 0) return rc;
    return posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1);
  }

  const posix_spawnattr_t* Attr() const { return &attr_; }
  const posix_spawn_file_actions_t* Actions() const { return &actions_; }

 private:
  posix_spawnattr_t attr_{};
  posix_spawn_file_actions_t actions_{};
  bool attrOk_ = false;
  bool actionsOk_ = false;
};

// Owns a started child: kills its process group and reaps it unless it was
// reaped already, so no way out of RunCommand leaves a process or a zombie.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  ~Child() {
    if (reaped_) return;
    Kill();
    int status = 0;
    (void)Reap(status);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t Pid() const { return pid_; }

  // SIGKILL to the whole group (the child leads it and stays unreaped until
  // Reap, so the group id cannot name anyone else) and to the child itself
  // in case it left the group.
  void Kill() const {
    (void)::kill(-pid_, SIGKILL);
    (void)::kill(pid_, SIGKILL);
  }

  // True when the child has ended; it stays a zombie until Reap.
  bool Ended() const {
    siginfo_t info{};
    for (;;) {
      if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0) return info.si_pid != 0;
      if (errno != EINTR) return true;  // nothing to wait for: treat as ended
    }
  }

  // Waits for the end and stores the raw wait status; 0 on success, or the
  // errno of the failed wait (ECHILD when SIGCHLD is ignored and the child
  // was reaped by the kernel, so its status is lost).
  int Reap(int& status) {
    reaped_ = true;
    while (::waitpid(pid_, &status, 0) < 0) {
      if (errno != EINTR) return errno;
    }
    return 0;
  }

 private:
  pid_t pid_;
  bool reaped_ = false;
};

// The open-files limit the exporter started with, given back to the child.
// posix_spawn has no attribute for resource limits, so it is set right after
// the start; a setuid program refuses it, which is harmless.
void restoreOpenFilesLimit(pid_t pid) {
  const rlimit original = OriginalOpenFilesLimit();
  rlimit current{};
  if (::getrlimit(RLIMIT_NOFILE, &current) != 0 || current.rlim_cur == original.rlim_cur) return;
  rlimit wanted = current;
  wanted.rlim_cur = std::min(original.rlim_cur, current.rlim_max);
  (void)::prlimit(pid, RLIMIT_NOFILE, &wanted, nullptr);
}

std::string signalText(int signo) {
  const char* d = sigdescr_np(signo);
  if (d == nullptr) return fmt::format("signal {}", signo);
  std::string s = d;
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

bool isExecutable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

// The program to start: a name without a slash through the one search of
// PATH that also decides whether a command exists, so a relative PATH entry
// never starts a program from the working folder.
Result<std::string> resolveProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  return LookPath(name);
}

Result<pid_t> spawnChild(const std::string& program, const std::vector<std::string>& argv, int outFd) {
  const std::string& name = argv[0];
  SpawnSetup setup;
  if (int rc = setup.Prepare(outFd); rc != 0) return Error::FromErrno(rc, fmt::format("exec {}", Quote(name)));

  std::vector<char*> cargv;
  cargv.reserve(argv.size() + 1);
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), setup.Actions(), setup.Attr(), cargv.data(), environ);
  if (rc != 0) return Error::FromErrno(rc, fmt::format("exec {}", Quote(name)));
  return pid;
}

// Reads the child's output until the pipe reached its end and the child
// ended, or until the time limit or the output maximum cut it short (the
// child is then killed and the outcome says why).
class OutputCollector {
 public:
  OutputCollector(Child& child, int readFd, const CommandOptions& opts)
      : child_(child), readFd_(readFd), opts_(opts), start_(SteadyClock::now()) {
    // Process descriptors are always close-on-exec. Without one (an old
    // kernel, or no descriptor left) the end of the child is polled.
    pidFd_ = UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, child.Pid(), 0)));
  }

  // 0, or the errno of a failed wait.
  int Run(CommandOutcome& out) {
    while (!(eof_ && ended_)) {
      const std::optional<int> waitMillis = nextWait(out);
      if (!waitMillis) return 0;

      pollfd fds[2];
      nfds_t n = 0;
      int readIdx = -1;
      int pidIdx = -1;
      if (!eof_) {
        readIdx = static_cast<int>(n);
        fds[n++] = pollfd{readFd_, POLLIN, 0};
      }
      if (!ended_ && pidFd_.Valid()) {
        pidIdx = static_cast<int>(n);
        fds[n++] = pollfd{pidFd_.Get(), POLLIN, 0};
      }
      if (::poll(fds, n, *waitMillis) < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      if (readIdx >= 0 && fds[readIdx].revents != 0 && !readSome(out)) return 0;
      if (pidIdx >= 0 && fds[pidIdx].revents != 0) ended_ = true;
      if (!pidFd_.Valid() && !ended_) ended_ = child_.Ended();
    }
    return 0;
  }

 private:
  // The poll timeout (-1: none), or nothing when the time limit has passed.
  std::optional<int> nextWait(CommandOutcome& out) {
    int waitMillis = -1;
    if (opts_.timeLimit) {
      const auto left = *opts_.timeLimit - (SteadyClock::now() - start_);
      if (left <= Duration::zero()) {
        out.timedOut = true;
        child_.Kill();
        return std::nullopt;
      }
      // Round up so the loop never spins on a sub-millisecond remainder.
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      waitMillis = static_cast<int>(std::min<long long>(ms, 1 << 30));
    }
    if (!pidFd_.Valid() && !ended_) {
      waitMillis = waitMillis < 0 ? kExitPollMillis : std::min(waitMillis, kExitPollMillis);
    }
    return waitMillis;
  }

  // False when the output maximum was passed.
  bool readSome(CommandOutcome& out) {
    const ssize_t got = ::read(readFd_, buf_, sizeof buf_);
    if (got < 0) {
      if (errno != EINTR && errno != EAGAIN) eof_ = true;
      return true;
    }
    if (got == 0) {
      eof_ = true;
      return true;
    }
    const auto g = static_cast<std::size_t>(got);
    if (out.output.size() + g > opts_.maxOutput) {
      out.output.append(buf_, opts_.maxOutput - out.output.size());
      out.outputExceeded = true;
      child_.Kill();
      return false;
    }
    out.output.append(buf_, g);
    return true;
  }

  Child& child_;
  int readFd_;
  const CommandOptions& opts_;
  SteadyClock::time_point start_;
  UniqueFd pidFd_;
  bool eof_ = false;
  bool ended_ = false;
  char buf_[16384];
};

}  // namespace

Result<CommandOutcome> RunCommand(const std::vector<std::string>& argv, const CommandOptions& opts) {
  if (argv.empty() || argv[0].empty()) return Error::New("exec: no command");
  const std::string& name = argv[0];
  auto program = resolveProgram(name);
  if (!program.ok()) return program.error();

  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return Error::FromErrno(errno, "pipe");
  UniqueFd readEnd(pipeFds[0]);
  UniqueFd writeEnd(pipeFds[1]);

  auto pid = spawnChild(*program, argv, writeEnd.Get());
  if (!pid.ok()) return pid.error();
  Child child(*pid);
  writeEnd.Reset();
  restoreOpenFilesLimit(*pid);

  CommandOutcome out;
  if (const int err = OutputCollector(child, readEnd.Get(), opts).Run(out); err != 0) {
    return Error::FromErrno(err, fmt::format("wait for {}", Quote(name)));
  }
  readEnd.Reset();

  int status = 0;
  if (const int err = child.Reap(status); err != 0) {
    return Error::FromErrno(err, fmt::format("wait for {}", Quote(name)));
  }
  if (WIFEXITED(status)) {
    out.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    out.signal = WTERMSIG(status);
  }
  return out;
}

Status OutcomeStatus(const CommandOutcome& outcome, const CommandOptions& opts) {
  if (outcome.timedOut) {
    return Error::New(fmt::format("timed out after {}", FormatDuration(opts.timeLimit.value_or(Duration::zero()))));
  }
  if (outcome.outputExceeded) return Error::New(fmt::format("output exceeds {} bytes", opts.maxOutput));
  if (outcome.signal != 0) return Error::New("signal: " + signalText(outcome.signal));
  if (outcome.exitCode != 0) return Error::New(fmt::format("exit status {}", outcome.exitCode));
  return Status::Ok();
}

Result<std::string> CommandOutput(const std::vector<std::string>& argv, const CommandOptions& opts) {
  auto run = RunCommand(argv, opts);
  if (!run.ok()) return run.error();
  if (Status st = OutcomeStatus(*run, opts); !st.ok()) return st.error();
  return std::move(run->output);
}

Result<std::string> LookPath(const std::string& name) {
  if (name.empty()) return notFound(name);
  if (name.find('/') != std::string::npos) {
    if (isExecutable(name)) return name;
    return Error::Wrapped(fmt::format("exec: {}: not an executable file", Quote(name)),
                          Error::From(kExecutableNotFound));
  }
  const char* env = std::getenv("PATH");
  std::string_view path = env != nullptr ? std::string_view(env) : kDefaultPath;
  while (true) {
    const std::size_t colon = path.find(':');
    const std::string_view dir = path.substr(0, colon);
    // Folders given relative to the working folder (including the empty
    // entry) are passed over: a command is never taken from wherever the
    // exporter happens to run.
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate(dir);
      if (candidate.back() != '/') candidate.push_back('/');
      candidate.append(name);
      if (isExecutable(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return notFound(name);
}

}  // namespace mirebeck::utils
