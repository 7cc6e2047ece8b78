/*
 * Starts programs with posix_spawn and follows them to their end. The constructor sends the
 * child's outputs to files in dir_, which Stdout and Stderr read back at any time, even while the
 * child runs. Wait stores the exit in status_, and from then on neither Signal nor the destructor
 * sends anything, since the reaped pid may belong to another process. The free functions find a
 * port, poll a server until it is healthy, locate programs and report build settings.
 */
#include "support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>
#include <thread>

#include "support/http_client.h"

extern char** environ;

namespace mirebeck::testing {

ChildProcess::ChildProcess(std::vector<std::string> argv, std::vector<std::string> env)
    : ChildProcess(std::move(argv), std::move(env), Options{}) {}

ChildProcess::ChildProcess(std::vector<std::string> argv, std::vector<std::string> env, Options options)
    : group_(options.ownProcessGroup) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, dir_.Join("stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, dir_.Join("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // File actions run in the order they were added, so these copies come after the three standard
  // streams are set. dup2 leaves the copy without close-on-exec, so it stays open in the new
  // program.
  for (const auto& [from, to] : options.passFds) posix_spawn_file_actions_adddup2(&fa, from, to);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  // A child inherits the signal mask and ignored signals across exec. Clearing both here lets
  // SIGINT and SIGTERM work even if the test blocks or ignores them.
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t deflt;
  sigemptyset(&deflt);
  sigaddset(&deflt, SIGINT);
  sigaddset(&deflt, SIGTERM);
  sigaddset(&deflt, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &deflt);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (group_) {
    // Group 0 means a new group whose id is the child's own pid, which is why kill can address it
    // as -pid_.
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, flags);

  std::vector<std::string> envStrings;
  for (char** e = environ; *e != nullptr; ++e) envStrings.emplace_back(*e);
  for (auto& e : env) envStrings.push_back(e);
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  // The pointers are taken only once envStrings is full, because growing the vector could move the
  // strings.
  std::vector<char*> cenv;
  for (auto& e : envStrings) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn does not search PATH, so cargv[0] must be a path. On failure pid_ stays -1, which
  // makes Signal do nothing and Wait return nullopt.
  if (posix_spawn(&pid, cargv[0], &fa, &attr, cargv.data(), cenv.data()) == 0) pid_ = pid;
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
}

ChildProcess::~ChildProcess() {
  // SIGKILL cannot be caught, so the waitpid that follows ends soon and leaves no zombie.
  if (pid_ > 0 && !status_) {
    ::kill(group_ ? -pid_ : pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
}

void ChildProcess::Signal(int signo) {
  if (pid_ > 0 && !status_) ::kill(group_ ? -pid_ : pid_, signo);
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // A child ended by SIGKILL, signal 9, gives 128 + 9 = 137, as a shell would report it.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    // The time is checked after waitpid, so a zero timeout still polls once.
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string ChildProcess::Stdout() const {
  return ReadWholeFile(dir_.Join("stdout"));
}
std::string ChildProcess::Stderr() const {
  return ReadWholeFile(dir_.Join("stderr"));
}

unsigned short FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 makes the kernel choose, and getsockname reads the choice back. The socket is closed
  // before returning, so the port is not reserved.
  sa.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

bool WaitForHealthy(unsigned short port, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    // A refused connection returns at once, hence the pause below; the limit of 500 ms keeps one
    // stuck answer from using up the whole wait.
    auto r = SendHttpRequest(port, "GET", "/healthz", {}, std::chrono::milliseconds(500));
    if (r && r->status == 200) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::string ExporterBinary() {
  return MIREBECK_BINARY;
}

std::string BuildDir() {
  return MIREBECK_BUILD_DIR;
}
std::string SourceDir() {
  return MIREBECK_SOURCE_DIR;
}
std::string BuiltVersion() {
  return MIREBECK_VERSION_TEXT;
}
std::string SourcePrefix() {
  return MIREBECK_SOURCE_PREFIX;
}
bool IsReleaseBuild() {
  return MIREBECK_RELEASE_BUILD != 0;
}

std::string FindProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0 ? name : "";
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const std::size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    // An empty PATH entry means the current folder: ":/bin" tries "./name" first, then
    // "/bin/name".
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + name;
    struct stat st {};
    // Folders can pass the X_OK test too, so only regular files count.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string_view::npos) return "";
    rest.remove_prefix(colon + 1);
  }
}

Finished RunToEnd(std::vector<std::string> argv, std::chrono::milliseconds timeout) {
  ChildProcess proc(std::move(argv));
  Finished f;
  f.status = proc.Wait(timeout);
  // The outputs are copied before proc is destroyed, which also kills a program that is still
  // running.
  f.out = proc.Stdout();
  f.err = proc.Stderr();
  return f;
}

}  // namespace mirebeck::testing
