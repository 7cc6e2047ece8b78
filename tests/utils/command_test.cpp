#include "utils/command.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_commands.h"
#include "support/temp_dir.h"
#include "support/text_lines.h"
#include "utils/rlimit.h"
#include "utils/unique_fd.h"

namespace mirebeck::utils {
namespace {

using testing::FakeCommands;
using ::testing::HasSubstr;
using testing::Lines;

constexpr const char* kSystemPath = "/usr/bin:/bin";

// The value of a "Key:\tvalue" line of /proc/<pid>/status text.
std::string StatusField(const std::string& status, const std::string& key) {
  for (const auto& line : Lines(status)) {
    if (line.rfind(key + ":", 0) == 0) {
      auto v = line.substr(key.size() + 1);
      v.erase(0, v.find_first_not_of(" \t"));
      return v;
    }
  }
  return "";
}

bool SignalInMask(const std::string& hexMask, int signo) {
  const unsigned long long mask = std::stoull(hexMask, nullptr, 16);
  return (mask >> (signo - 1)) & 1ULL;
}

class CommandTest : public ::testing::Test {
 protected:
  CommandTest() : fake_(/*keepSystemPath=*/true) {}
  FakeCommands fake_;
};

TEST_F(CommandTest, PassesArgumentsVerbatimWithoutAShell) {
  fake_.Add("args", R"(for a in "$@"; do printf '[%s]\n' "$a"; done)");
  auto out = CommandOutput({"args", "a b", "$HOME", "x;y", "*", ""});
  ASSERT_TRUE(out.ok()) << out.error().Message();
  EXPECT_EQ(*out, "[a b]\n[$HOME]\n[x;y]\n[*]\n[]\n");
}

TEST_F(CommandTest, StandardInputIsEmptyAndStandardErrorDiscarded) {
  fake_.Add("talk", "echo to-stderr >&2; cat; echo done");
  auto out = CommandOutput({"talk"}, {.timeLimit = std::chrono::seconds(30)});
  ASSERT_TRUE(out.ok()) << out.error().Message();
  EXPECT_EQ(*out, "done\n");
}

TEST_F(CommandTest, HowTheCommandEndedDecidesTheError) {
  fake_.Add("exit3", "echo partial; exit 3");
  fake_.Add("selfkill", "kill -9 $$");
  struct Case {
    std::string name;
    int exitCode;
    int signal;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"exit3", 3, 0, "exit status 3"},
      {"selfkill", -1, SIGKILL, "signal: killed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = RunCommand({c.name});
    ASSERT_TRUE(run.ok()) << run.error().Message();
    EXPECT_EQ(run->exitCode, c.exitCode);
    EXPECT_EQ(run->signal, c.signal);
    auto out = CommandOutput({c.name});
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().Message(), c.error);
  }
  auto partial = RunCommand({"exit3"});
  ASSERT_TRUE(partial.ok());
  EXPECT_EQ(partial->output, "partial\n");
}

TEST_F(CommandTest, MissingCommandCannotStart) {
  auto run = RunCommand({"mirebeck-no-such-command"});
  ASSERT_FALSE(run.ok());
  EXPECT_TRUE(run.error().Is(kExecutableNotFound));
  EXPECT_EQ(run.error().Message(), R"(exec: "mirebeck-no-such-command": executable file not found in $PATH)");

  auto empty = RunCommand({});
  EXPECT_FALSE(empty.ok());
}

// With SIGCHLD ignored the kernel reaps children itself and their status is
// lost; that must not pass for a clean exit.
TEST_F(CommandTest, LostExitStatusIsAnError) {
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGCHLD, &ignore, &old), 0);
  fake_.Add("fails", "echo out; exit 1");
  auto out = CommandOutput({"fails"});
  sigaction(SIGCHLD, &old, nullptr);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().Message(), R"(wait for "fails": no child processes)");
}

// The command and the process it started are both gone when the call returns.
TEST_F(CommandTest, HangingCommandIsKilledWithWhatItStarted) {
  // Orphans become this process's children, so the test can see how the
  // grandchild ended and reap it.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const std::string pids = fake_.Scratch("pids");
  fake_.Add("hang", "sleep 1000 & echo $! > " + pids + "; echo started; wait");

  auto run = RunCommand({"hang"}, {.timeLimit = std::chrono::milliseconds(300)});
  ASSERT_TRUE(run.ok()) << run.error().Message();
  EXPECT_TRUE(run->timedOut);
  EXPECT_EQ(run->signal, SIGKILL);
  EXPECT_EQ(run->output, "started\n");
  EXPECT_EQ(OutcomeStatus(*run, {.timeLimit = std::chrono::milliseconds(300)}).error().Message(),
            "timed out after 300ms");

  std::ifstream in(pids);
  pid_t grandchild = 0;
  in >> grandchild;
  ASSERT_GT(grandchild, 0);
  // SIGKILL went to the whole group; the grandchild's end is delivered to
  // this process within moments. The loop bound only keeps a broken kill
  // from hanging the test.
  int status = 0;
  pid_t got = 0;
  for (int i = 0; i < 1000 && got == 0; ++i) {
    got = ::waitpid(grandchild, &status, WNOHANG);
    if (got == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (got != grandchild) ::kill(grandchild, SIGKILL);
  ASSERT_EQ(got, grandchild) << "the command's child survived";
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST_F(CommandTest, EndlessOutputIsCutAtTheBound) {
  fake_.Add("flood", "exec yes");
  const CommandOptions opts{.timeLimit = std::nullopt, .maxOutput = 1000};
  auto run = RunCommand({"flood"}, opts);
  ASSERT_TRUE(run.ok()) << run.error().Message();
  EXPECT_TRUE(run->outputExceeded);
  EXPECT_EQ(run->output.size(), 1000u);
  EXPECT_EQ(run->signal, SIGKILL);
  auto out = CommandOutput({"flood"}, opts);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().Message(), "output exceeds 1000 bytes");

  // Output of exactly the bound is a clean run.
  fake_.Add("exact", "printf 1234567890");
  auto exact = CommandOutput({"exact"}, {.timeLimit = std::nullopt, .maxOutput = 10});
  ASSERT_TRUE(exact.ok()) << exact.error().Message();
  EXPECT_EQ(*exact, "1234567890");
}

// Commands that hang or print without end, run many times at a short time
// limit: each is killed with what it started and reaped, and no descriptor
// is left behind. MIREBECK_COMMAND_SOAK_RUNS raises the count (10000 for a
// soak run); the default keeps the suite quick.
TEST_F(CommandTest, ManyTimeOutsLeaveNoZombieAndNoDescriptor) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  fake_.Add("hang", "sleep 1000 & exec sleep 1000");
  fake_.Add("flood", "yes & exec yes");
  int runs = 200;
  if (const char* env = std::getenv("MIREBECK_COMMAND_SOAK_RUNS")) runs = std::atoi(env);
  auto countFds = [] {
    int n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
  };
  const int fdsBefore = countFds();
  int timedOut = 0;
  for (int i = 0; i < runs; ++i) {
    const CommandOptions opts{.timeLimit = std::chrono::milliseconds(2), .maxOutput = 1 << 30};
    auto run = RunCommand({i % 2 == 0 ? "hang" : "flood"}, opts);
    ASSERT_TRUE(run.ok()) << run.error().Message();
    if (run->timedOut) ++timedOut;
    ASSERT_EQ(run->signal, SIGKILL) << "run " << i;
    // The runner reaped its child; what the child started was killed with
    // it and came to this process (the subreaper) to be reaped here.
    // The bound only keeps a broken kill from hanging the test.
    for (int spins = 0;; ++spins) {
      int status = 0;
      const pid_t got = ::waitpid(-1, &status, WNOHANG);
      if (got < 0) {
        ASSERT_EQ(errno, ECHILD);
        break;
      }
      if (got == 0) {
        ASSERT_LT(spins, 10000) << "a grandchild outlived its group";
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "a grandchild ended otherwise";
    }
  }
  EXPECT_EQ(timedOut, runs);
  EXPECT_EQ(countFds(), fdsBefore);
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// The child sees only its three standard descriptors: everything the
// exporter holds is close-on-exec, and a descriptor some library might open
// without that flag is closed for the child all the same.
TEST_F(CommandTest, ChildInheritsNoDescriptor) {
  testing::TempDir dir;
  const std::string marker = dir.WriteFile("marker", "x");
  UniqueFd file(::open(marker.c_str(), O_RDONLY | O_CLOEXEC));
  UniqueFd leaky(::open(marker.c_str(), O_RDONLY));  // no close-on-exec on purpose
  UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int pipeFds[2];
  ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  UniqueFd pr(pipeFds[0]), pw(pipeFds[1]);
  ASSERT_TRUE(file.Valid() && leaky.Valid() && sock.Valid());

  fake_.Add("fds", "exec ls -l /proc/self/fd");
  auto out = CommandOutput({"fds"});
  ASSERT_TRUE(out.ok()) << out.error().Message();

  std::set<int> fds;
  for (const auto& line : Lines(*out)) {
    const auto arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    const auto space = line.rfind(' ', arrow - 1);
    const int fd = std::stoi(line.substr(space + 1, arrow - space - 1));
    const std::string target = line.substr(arrow + 4);
    fds.insert(fd);
    if (fd == 0 || fd == 2) {
      EXPECT_EQ(target, "/dev/null") << line;
    } else if (fd == 1) {
      EXPECT_THAT(target, HasSubstr("pipe:")) << line;
    } else {
      // Besides the standard three, ls holds the folder it lists.
      EXPECT_THAT(target, HasSubstr("/proc/")) << line;
    }
    EXPECT_THAT(target, ::testing::Not(HasSubstr(marker))) << line;
    EXPECT_THAT(target, ::testing::Not(HasSubstr("socket:"))) << line;
  }
  EXPECT_EQ(fds, (std::set<int>{0, 1, 2, 3})) << *out;
}

// The exporter blocks SIGINT and SIGTERM in every thread and may ignore
// SIGPIPE; a command starts with none of that.
TEST_F(CommandTest, ChildStartsWithEmptySignalMaskAndDefaultDispositions) {
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  struct sigaction ignore {
  }, oldPipe{}, oldInt{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &oldPipe);
  sigaction(SIGINT, &ignore, &oldInt);

  fake_.Add("status", "exec cat /proc/self/status");
  auto out = CommandOutput({"status"});

  sigaction(SIGPIPE, &oldPipe, nullptr);
  sigaction(SIGINT, &oldInt, nullptr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);

  ASSERT_TRUE(out.ok()) << out.error().Message();
  EXPECT_EQ(StatusField(*out, "SigBlk"), "0000000000000000");
  const std::string ignored = StatusField(*out, "SigIgn");
  ASSERT_FALSE(ignored.empty());
  for (int s : {SIGINT, SIGTERM, SIGPIPE}) EXPECT_FALSE(SignalInMask(ignored, s)) << s;
}

TEST_F(CommandTest, ChildGetsTheOriginalOpenFilesLimit) {
  rlimit rl{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &rl), 0);
  if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < 512) GTEST_SKIP() << "hard open-files limit too low";
  // As at the exporter's start: a low soft limit, remembered, then raised.
  rlimit low = rl;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  RaiseOpenFilesLimit();
  ASSERT_EQ(OriginalOpenFilesLimit().rlim_cur, 256u);
  rlimit raised{};
  ::getrlimit(RLIMIT_NOFILE, &raised);
  ASSERT_GT(raised.rlim_cur, 256u);

  // The limit is given to the child just after it starts; the script first
  // fills the pipe (more than its 64 KiB), which blocks until the runner
  // reads, which it does only after setting the limit.
  fake_.Add("limits", "head -c 70000 /dev/zero; exec cat /proc/self/limits");
  auto out = CommandOutput({"limits"});
  ASSERT_TRUE(out.ok()) << out.error().Message();
  std::string softLimit;
  for (const auto& line : Lines(*out)) {
    const auto at = line.find("Max open files");
    if (at == std::string::npos) continue;
    std::istringstream fields(line.substr(at + 14));
    fields >> softLimit;
  }
  EXPECT_EQ(softLimit, "256");
}

TEST_F(CommandTest, ConcurrentRunsKeepTheirOwnOutput) {
  fake_.Add("echo-arg", R"(printf '%s' "$1")");
  std::vector<std::thread> threads;
  std::vector<int> failures(6, 0);
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < 5; ++i) {
        const std::string want = std::to_string(t) + "-" + std::to_string(i);
        auto out = CommandOutput({"echo-arg", want}, {.timeLimit = std::chrono::seconds(30)});
        if (!out.ok() || *out != want) ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 6; ++t) EXPECT_EQ(failures[t], 0) << t;
}

class LookPathTest : public ::testing::Test {
 protected:
  LookPathTest() : fake_(/*keepSystemPath=*/false) {}
  FakeCommands fake_;
  testing::TempDir other_;
};

TEST_F(LookPathTest, SearchesAbsoluteFoldersInOrder) {
  fake_.Add("first", "true");
  const std::string second = other_.WriteFile("bin/second", "#!/bin/sh\n");
  ASSERT_EQ(::chmod(second.c_str(), 0755), 0);
  const std::string plain = other_.WriteFile("bin/plain", "not executable");
  ASSERT_EQ(::chmod(plain.c_str(), 0644), 0);
  ASSERT_EQ(::mkdir(other_.Join("bin/folder").c_str(), 0755), 0);
  // A copy of "first" in a later folder is never reached.
  const std::string shadow = other_.WriteFile("bin/first", "#!/bin/sh\n");
  ASSERT_EQ(::chmod(shadow.c_str(), 0755), 0);

  const std::string path = fake_.Dir() + "::relative/bin:" + other_.Join("bin");
  ::setenv("PATH", path.c_str(), 1);

  struct Case {
    std::string name;
    std::string found;  // "" for not found
  };
  const std::vector<Case> cases = {
      {"first", fake_.Dir() + "/first"},
      {"second", other_.Join("bin/second")},
      {"plain", ""},
      {"folder", ""},
      {"missing", ""},
      {"", ""},
      {second, second},
      {plain, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = LookPath(c.name);
    if (c.found.empty()) {
      ASSERT_FALSE(got.ok()) << *got;
      EXPECT_TRUE(got.error().Is(kExecutableNotFound));
    } else {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(*got, c.found);
    }
  }
  EXPECT_EQ(LookPath("missing").error().Message(), R"(exec: "missing": executable file not found in $PATH)");
}

TEST_F(LookPathTest, NeverTakesACommandFromTheWorkingFolder) {
  const std::string tool = other_.WriteFile("tool", "#!/bin/sh\n");
  ASSERT_EQ(::chmod(tool.c_str(), 0755), 0);
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(other_.Path().c_str()), 0);
  for (const char* path : {"", ".", ":", "./"}) {
    ::setenv("PATH", path, 1);
    EXPECT_FALSE(LookPath("tool").ok()) << "PATH=" << path;
  }
  ::setenv("PATH", kSystemPath, 1);
  EXPECT_TRUE(LookPath("sh").ok());
  ASSERT_EQ(::chdir(cwd), 0);
}

// The runner finds a command with the very lookup that tells whether it
// exists: empty and relative PATH entries are passed over, even when the
// working folder (or a folder below it) holds a program of that name.
TEST_F(LookPathTest, RunnerNeverTakesACommandFromTheWorkingFolder) {
  for (const char* where : {"tool", "bin/tool"}) {
    const std::string local = other_.WriteFile(where, "#!/bin/sh\necho working folder\n");
    ASSERT_EQ(::chmod(local.c_str(), 0755), 0);
  }
  fake_.Add("absolute", "echo absolute");
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(other_.Path().c_str()), 0);

  const std::string abs = fake_.Dir();
  struct Case {
    std::string path;
    std::string command;
    std::string output;  // "" for not found
  };
  const std::vector<Case> cases = {
      {"", "tool", ""},
      {":", "tool", ""},
      {".", "tool", ""},
      {"./", "tool", ""},
      {"bin", "tool", ""},
      {":" + abs, "tool", ""},
      {".:bin:" + abs, "tool", ""},
      {":" + abs, "absolute", "absolute\n"},
      {".:bin::" + abs, "absolute", "absolute\n"},
      // A name with a slash is a path, taken as it is.
      {"", "./tool", "working folder\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("PATH=" + c.path + " " + c.command);
    ::setenv("PATH", c.path.c_str(), 1);
    auto found = LookPath(c.command);
    auto out = CommandOutput({c.command});
    if (c.output.empty()) {
      ASSERT_FALSE(out.ok()) << *out;
      EXPECT_TRUE(out.error().Is(kExecutableNotFound));
      ASSERT_FALSE(found.ok());
      EXPECT_EQ(out.error().Message(), found.error().Message());
      EXPECT_EQ(out.error().Message(), R"(exec: "tool": executable file not found in $PATH)");
    } else {
      ASSERT_TRUE(out.ok()) << out.error().Message();
      EXPECT_EQ(*out, c.output);
      EXPECT_TRUE(found.ok());
    }
  }
  ASSERT_EQ(::chdir(cwd), 0);
}

}  // namespace
}  // namespace mirebeck::utils
