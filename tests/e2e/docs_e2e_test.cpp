// The man page and the zsh completion as the build writes them for the
// package (packaging/docs/): the page renders without a single warning,
// and the completion, put where the package installs it, completes on the
// first Tab of a real zsh driven through a pseudo-terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"
#include "utils/unique_fd.h"

namespace mirebeck::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string DocsDir() {
  return BuildDir() + "/packaging/docs";
}

TEST(ManPageE2eTest, RendersWithoutWarningsAndIsDatedLikeTheBuild) {
  TempDir dir;
  const Finished unpacked = RunToEnd(
      {"/bin/sh", "-c", "exec gzip -dc \"$0\" > \"$1\"", DocsDir() + "/mirebeck.1.gz", dir.Join("mirebeck.1")});
  ASSERT_EQ(unpacked.status, std::optional<int>(0)) << unpacked.err;
  const std::string page = ReadWholeFile(dir.Join("mirebeck.1"));
  ASSERT_TRUE(page.starts_with(".TH mirebeck 1 ")) << page.substr(0, 200);

  // The date of the page is the build date --version shows.
  const Finished version = RunToEnd({ExporterBinary(), "--version"});
  std::smatch built, dated;
  static const std::regex kBuildDate("\n  build date: ([0-9]{4}-[0-9]{2}-[0-9]{2})T");
  static const std::regex kPageDate("^\\.TH mirebeck 1 \"([0-9]{4}-[0-9]{2}-[0-9]{2})\" \"mirebeck ");
  ASSERT_TRUE(std::regex_search(version.out, built, kBuildDate)) << version.out;
  ASSERT_TRUE(std::regex_search(page, dated, kPageDate)) << page.substr(0, 200);
  EXPECT_EQ(dated[1], built[1]);

  const std::string groff = FindProgram("groff");
  if (groff.empty()) GTEST_SKIP() << "groff is not installed (Debian package groff-base)";
  // -ww: every warning groff knows, also those man leaves off.
  const Finished rendered = RunToEnd({groff, "-man", "-Tutf8", "-ww", "-z", dir.Join("mirebeck.1")});
  EXPECT_EQ(rendered.status, std::optional<int>(0));
  EXPECT_EQ(rendered.err, "");
  if (!FindProgram("man").empty()) {
    const Finished man = RunToEnd({"/usr/bin/env", "LC_ALL=C.UTF-8", "MANWIDTH=80", "man", "--warnings", "-E", "UTF-8",
                                   "-l", dir.Join("mirebeck.1")});
    EXPECT_EQ(man.status, std::optional<int>(0));
    EXPECT_EQ(man.err, "");
    EXPECT_NE(man.out.find("CONFIGURATION"), std::string::npos) << man.out;
    EXPECT_NE(man.out.find("EXIT STATUS"), std::string::npos) << man.out;
  }
}

// An interactive zsh on a pseudo-terminal of its own, for typing at.
class InteractiveZsh {
 public:
  InteractiveZsh(const std::string& zsh, const std::string& home, const std::string& path) {
    master_.Reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!master_.Valid() || ::grantpt(master_.Get()) != 0 || ::unlockpt(master_.Get()) != 0) return;
    char name[128];
    if (::ptsname_r(master_.Get(), name, sizeof name) != 0) return;
    const winsize size{24, 100, 0, 0};
    ::ioctl(master_.Get(), TIOCSWINSZ, &size);
    // Everything the child needs is made before fork: after it only
    // async-signal-safe calls.
    std::vector<std::string> env{"HOME=" + home, "ZDOTDIR=" + home, "PATH=" + path, "TERM=xterm", "LC_ALL=C.UTF-8"};
    std::vector<char*> cenv;
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    std::string program = zsh;
    std::string interactive = "-i";
    char* argv[] = {program.data(), interactive.data(), nullptr};
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setsid();
      const int tty = ::open(name, O_RDWR);  // the session's controlling terminal
      if (tty < 0) ::_exit(127);
      ::dup2(tty, 0);
      ::dup2(tty, 1);
      ::dup2(tty, 2);
      if (tty > 2) ::close(tty);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::execve(argv[0], argv, cenv.data());
      ::_exit(127);
    }
  }

  ~InteractiveZsh() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  bool Started() const { return pid_ > 0; }

  void Type(std::string_view keys) {
    (void)::write(master_.Get(), keys.data(), keys.size());
    Drain(300ms);
  }

  // Reads what the shell writes for a while, so it never blocks on a full terminal.
  void Drain(std::chrono::milliseconds period) {
    const auto until = Clock::now() + period;
    char buf[4096];
    while (Clock::now() < until) {
      pollfd p{master_.Get(), POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) {
        const ssize_t n = ::read(master_.Get(), buf, sizeof buf);
        if (n <= 0) return;
        screen_.append(buf, static_cast<std::size_t>(n));
      }
    }
  }

  const std::string& Screen() const { return screen_; }

 private:
  utils::UniqueFd master_;
  pid_t pid_ = -1;
  std::string screen_;
};

// The lines of a file once it holds at least n, or what it holds at the timeout.
std::vector<std::string> WaitForLines(InteractiveZsh& shell, const std::string& path, std::size_t n) {
  std::vector<std::string> lines;
  const auto until = Clock::now() + 30s;
  while (Clock::now() < until) {
    lines.clear();
    const std::string text = ReadWholeFile(path);
    for (std::size_t pos = 0; pos < text.size();) {
      const std::size_t eol = std::min(text.find('\n', pos), text.size());
      lines.push_back(text.substr(pos, eol - pos));
      pos = eol + 1;
    }
    if (lines.size() >= n) break;
    shell.Drain(100ms);
  }
  return lines;
}

TEST(ZshCompletionE2eTest, CompletesOnTheFirstTabFromTheVendorCompletionsFolder) {
  const std::string zsh = FindProgram("zsh");
  if (zsh.empty()) GTEST_SKIP() << "zsh is not installed (Debian package zsh; scripts/bootstrap.sh installs it)";
  TempDir home;
  // As the package installs it, and as Debian's zsh finds it.
  const std::string vendor = home.Join("share/zsh/vendor-completions");
  home.WriteFile("share/zsh/vendor-completions/_mirebeck", ReadWholeFile(DocsDir() + "/_mirebeck"));
  const std::string buffers = home.Join("buffers");
  const std::string configFile = home.WriteFile("conf/only-config.yaml", "port: 1\n");
  // Ctrl-O writes the command line to a file and clears it.
  home.WriteFile(".zshrc", "fpath=(" + vendor +
                               " $fpath)\n"
                               "autoload -Uz compinit\n"
                               "compinit -u -d " +
                               home.Join("zcompdump") +
                               "\n"
                               "write-buffer() { print -r -- \"$BUFFER\" >> " +
                               buffers +
                               "; BUFFER= }\n"
                               "zle -N write-buffer\n"
                               "bindkey '^O' write-buffer\n"
                               "PROMPT='ready> '\n");
  const std::string binary = ExporterBinary();
  InteractiveZsh shell(zsh, home.Path(), binary.substr(0, binary.rfind('/')) + ":/usr/bin:/bin");
  ASSERT_TRUE(shell.Started());
  shell.Drain(2s);

  struct Case {
    std::string typed;
    std::string completed;
  };
  const Case cases[] = {
      {"mirebeck --conf", "mirebeck --config "},
      {"mirebeck --collector.sysctl.include-i", "mirebeck --collector.sysctl.include-info "},
      // After an option that awaits a value, file names.
      {"mirebeck -c " + home.Join("conf/only-"), "mirebeck -c " + configFile + " "},
  };
  std::size_t done = 0;
  for (const Case& c : cases) {
    shell.Type(c.typed);
    shell.Type("\t");
    shell.Drain(1s);
    shell.Type("\x0f");
    const std::vector<std::string> lines = WaitForLines(shell, buffers, ++done);
    ASSERT_EQ(lines.size(), done) << "no command line written; the terminal showed:\n" << shell.Screen();
    EXPECT_EQ(lines.back(), c.completed) << c.typed;
  }
}

}  // namespace
}  // namespace mirebeck::testing
