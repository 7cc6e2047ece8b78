/*
 * Tests the single SELinux probes and the order in which they are tried, on a fake host with its
 * own files and its own PATH. The tables build a fresh host per case, so nothing left by one case
 * can answer for another. Support, status, configured mode and current mode each have a chain of
 * sources, where a source that fails or gives an unusable answer hands over to the next. The last
 * test runs a command that hangs, and checks the time limit and the clean-up of its processes.
 */
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "metrics/selinux_probes.h"
#include "selinux_host.h"

namespace mirebeck::metrics {
namespace {

using ::testing::HasSubstr;

TEST(ParseModeStringTest, Table) {
  struct Case {
    std::string text;
    // Unknown is not a result that the parser returns; here it marks the rows that must fail.
    SELinuxMode want;  // Unknown: an error
  };
  // Case is ignored, but blanks and line ends are not trimmed, so a caller has to pass the bare
  // word. A prefix such as "enforce" does not match.
  const std::vector<Case> cases = {
      {"disabled", SELinuxMode::Disabled},
      {"Permissive", SELinuxMode::Permissive},
      {"ENFORCING", SELinuxMode::Enforcing},
      {"EnForCing", SELinuxMode::Enforcing},
      // U+0130 lowers to "i".
      {"ENFORC\xC4\xB0NG", SELinuxMode::Enforcing},
      {" enforcing", SELinuxMode::Unknown},
      {"enforcing\n", SELinuxMode::Unknown},
      {"enforce", SELinuxMode::Unknown},
      {"", SELinuxMode::Unknown},
      {"\xFF", SELinuxMode::Unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto mode = parseModeString(c.text);
    if (c.want == SELinuxMode::Unknown) {
      ASSERT_FALSE(mode.ok());
      // The message repeats the input unchanged, including its blanks, its line end or a byte that
      // is not valid UTF-8.
      EXPECT_EQ(mode.error().Message(), "unknown mode: " + c.text);
    } else {
      ASSERT_TRUE(mode.ok()) << mode.error().Message();
      EXPECT_EQ(*mode, c.want);
    }
  }
}

// Support needs the mounted file system and, besides it, either a kernel configuration that has
// SELinux or one of its commands. The rows take away or add one of these at a time.
TEST(SELinuxAvailabilityTest, Chain) {
  struct Case {
    std::string name;
    std::function<void(const SELinuxHost&)> setUp;
    bool want;
  };
  const std::vector<Case> cases = {
      {"nothing at all", [](const SELinuxHost&) {}, false},
      {"no selinuxfs despite kernel and commands",
       [](const SELinuxHost& h) {
         // Both other signs are present here, and the missing mount alone makes the answer false.
         h.Boot("config", "CONFIG_SECURITY_SELINUX=y\n");
         h.commands.Add("sestatus", "exit 0");
       },
       false},
      {"selinuxfs alone", [](const SELinuxHost& h) { h.MountSelinuxFs(); }, false},
      {"built in",
       [](const SELinuxHost& h) {
         h.MountSelinuxFs();
         h.Boot("config", "CONFIG_SECURITY=y\nCONFIG_SECURITY_SELINUX=y\n");
       },
       true},
      {"module",
       [](const SELinuxHost& h) {
         h.MountSelinuxFs();
         // A module counts like a built-in, and the carriage return before the line end does not
         // spoil the match.
         h.Boot("config", "CONFIG_SECURITY_SELINUX=m\r\n");
       },
       true},
      {"first matching line decides",
       [](const SELinuxHost& h) {
         h.MountSelinuxFs();
         // The scan of a file stops at its first setting, so the y on the second line has no
         // effect. No other source exists on this host to change the answer.
         h.Boot("config", "CONFIG_SECURITY_SELINUX=n\nCONFIG_SECURITY_SELINUX=y\n");
       },
       false},
      {"not set, then the release's file",
       [](const SELinuxHost& h) {
         h.MountSelinuxFs();
         h.Boot("config", "# CONFIG_SECURITY_SELINUX is not set\n");
         // Prints a release just for the argument -r, and pads it with blanks. The file name
         // config-6.1.0-test is found only if the probe passes -r and trims the output.
         h.commands.Add("uname", R"([ "$1" = "-r" ] && echo '  6.1.0-test  ')");
         h.Boot("config-6.1.0-test", "CONFIG_SECURITY_SELINUX=y\n");
       },
       true},
      {"n in both boot files, then /proc/config.gz",
       [](const SELinuxHost& h) {
         h.MountSelinuxFs();
         // An n settles its own file but not the whole chain: the release's file and then the
         // compressed one are still tried.
         h.Boot("config", "CONFIG_SECURITY_SELINUX=n\n");
         h.commands.Add("uname", "echo 6.1.0-test");
         h.Boot("config-6.1.0-test", "CONFIG_SECURITY_SELINUX=n\n");
         h.ProcConfigGz();
       },
       true},
      {"uname failing skips the release's file",
       [](const SELinuxHost& h) {
         h.MountSelinuxFs();
         // The printed release is right and its file says y, but the exit status 1 makes the
         // output unusable.
         h.commands.Add("uname", "echo 6.1.0-test; exit 1");
         h.Boot("config-6.1.0-test", "CONFIG_SECURITY_SELINUX=y\n");
       },
       false},
      {"line of 64 KiB ends the file",
       [](const SELinuxHost& h) {
         h.MountSelinuxFs();
         // The first line has 70000 bytes, more than the 65536 of 64 KiB, so reading stops there
         // and the y behind it is not reached.
         h.Boot("config", std::string(70000, '#') + "\nCONFIG_SECURITY_SELINUX=y\n");
       },
       false},
      {"a command only looked up",
       [](const SELinuxHost& h) {
         h.MountSelinuxFs();
         // Exit status 1 would tell against support if the command's result counted.
         h.commands.Add("setenforce", "exit 1");
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own tree and PATH, set up before the probe looks at them.
    SELinuxHost host;
    c.setUp(host);
    EXPECT_EQ(host.Probes().isSELinuxSupported(), c.want);
  }
}

TEST(SELinuxAvailabilityTest, KernelConfigFileForms) {
  SELinuxHost host;
  host.commands.Add("uname", "echo 5.10.0-rel");
  host.Boot("config-5.10.0-rel", "CONFIG_SECURITY_SELINUX=y\n");
  host.ProcConfigGz();
  host.Boot("broken.gz", "not gzip");
  const SELinuxProbes probes = host.Probes();
  // The path holds the literal text $(uname -r). The probe replaces it with the command's output,
  // which gives config-5.10.0-rel.
  EXPECT_TRUE(probes.checkKernelConfigFile(host.paths.bootDir + "/config-$(uname -r)"));
  EXPECT_TRUE(probes.checkKernelConfigFile(host.paths.procConfigGz));
  // zcat is available at this point, so it is the content that cannot be unpacked.
  EXPECT_FALSE(probes.checkKernelConfigFile(host.paths.bootDir + "/broken.gz"));
  EXPECT_FALSE(probes.checkKernelConfigFile(host.paths.bootDir + "/missing"));
  // There is no plain boot/config on this host; the chain gets its yes from a later source.
  EXPECT_TRUE(probes.checkKernelConfig());
  // Without zcat the compressed file cannot be read.
  host.commands.Remove("zcat");
  EXPECT_FALSE(probes.checkKernelConfigFile(host.paths.procConfigGz));
}

TEST(SELinuxStatusTest, CommandThenEnforceFile) {
  struct Case {
    std::string name;
    // An empty script leaves the command off PATH, which is a different case from a command that
    // fails.
    std::string script;  // "" for no selinuxenabled
    bool enforceFile;
    SELinuxStatus want;
  };
  // Exit 0 and exit 1 are answers and outrank the enforce file. Another exit status, death by a
  // signal or a missing command is no answer, and then the enforce file decides: present gives
  // enabled, absent gives disabled.
  const std::vector<Case> cases = {
      {"enabled", "exit 0", false, SELinuxStatus::Enabled},
      {"disabled despite the enforce file", "exit 1", true, SELinuxStatus::Disabled},
      {"other status, file present", "exit 2", true, SELinuxStatus::Enabled},
      {"other status, no file", "exit 2", false, SELinuxStatus::Disabled},
      {"killed by a signal", "kill -9 $$", true, SELinuxStatus::Enabled},
      {"missing, file present", "", true, SELinuxStatus::Enabled},
      {"missing, no file", "", false, SELinuxStatus::Disabled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SELinuxHost host;
    if (!c.script.empty()) host.commands.Add("selinuxenabled", c.script);
    if (c.enforceFile) host.Enforce("1\n");
    EXPECT_EQ(host.Probes().getSELinuxStatus(), c.want);
  }
  SELinuxHost host;
  // Asked alone, the command probe reports status 2 as an error. That error is what sends
  // getSELinuxStatus on to the enforce file.
  host.commands.Add("selinuxenabled", "exit 2");
  auto st = host.Probes().getStatusFromCommand();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "exit status 2");
}

TEST(SELinuxConfigModeTest, ConfigFileForms) {
  struct Case {
    std::string content;
    SELinuxMode want;  // Unknown: "SELINUX mode not found in config file"
  };
  // The key must stand at the very start of the line, in capitals and directly followed by "=".
  // The value is trimmed and its case ignored, but quotes are kept and so make it unknown. A line
  // with an unknown value is passed over, so "bogus" followed by "permissive" gives permissive.
  const std::vector<Case> cases = {
      {"SELINUX=enforcing\n", SELinuxMode::Enforcing},
      {"SELINUX=Enforcing   \n", SELinuxMode::Enforcing},
      {"SELINUX= permissive\r\n", SELinuxMode::Permissive},
      {"SELINUX=DISABLED", SELinuxMode::Disabled},
      {"SELINUX=\"enforcing\"\n", SELinuxMode::Unknown},
      {"SELINUXTYPE=targeted\n", SELinuxMode::Unknown},
      {"#SELINUX=enforcing\n", SELinuxMode::Unknown},
      {" SELINUX=enforcing\n", SELinuxMode::Unknown},
      {"selinux=enforcing\n", SELinuxMode::Unknown},
      {"SELINUX=bogus\nSELINUX=permissive\n", SELinuxMode::Permissive},
      {"", SELinuxMode::Unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    SELinuxHost host;
    host.Config(c.content);
    auto mode = host.Probes().getConfigModeFromFile();
    if (c.want == SELinuxMode::Unknown) {
      ASSERT_FALSE(mode.ok());
      // A file without the key and a file with no more than an unknown value end in the same
      // message.
      EXPECT_EQ(mode.error().Message(), "SELINUX mode not found in config file");
    } else {
      ASSERT_TRUE(mode.ok()) << mode.error().Message();
      EXPECT_EQ(*mode, c.want);
    }
  }
  SELinuxHost host;
  host.Config(host.Fixture("config-enforcing"));
  EXPECT_EQ(host.Probes().getConfigModeFromFile().value(), SELinuxMode::Enforcing);
}

// The order is the config file, then sestatus, then getenforce -c.
TEST(SELinuxConfigModeTest, Chain) {
  {
    SCOPED_TRACE("sestatus when the file is missing");
    SELinuxHost host;
    // No config file exists here, and the blanks on both sides of the value are trimmed.
    host.Prints("sestatus", "SELinux status: enabled\nMode from config file:   permissive  \n");
    EXPECT_EQ(host.Probes().getConfigMode().value(), SELinuxMode::Permissive);
  }
  {
    SCOPED_TRACE("an unknown word in sestatus ends it; getenforce -c follows");
    SELinuxHost host;
    host.Config("SELINUXTYPE=targeted\n");
    // The first line has no colon and is passed over. The second matches and its unknown word ends
    // the search, so "enforcing" on the third is not used. The config file differs here: its scan
    // goes on after an unknown value.
    host.Prints("sestatus", "Mode from config file\nMode from config file: weird\nMode from config file: enforcing\n");
    // Prints Disabled for -c and Permissive otherwise, so the result below also proves which
    // argument was passed.
    host.commands.Add("getenforce", R"([ "$1" = "-c" ] && echo Disabled || echo Permissive)");
    const SELinuxProbes probes = host.Probes();
    auto fromSestatus = probes.getConfigModeFromSestatus();
    ASSERT_FALSE(fromSestatus.ok());
    EXPECT_EQ(fromSestatus.error().Message(), "unknown mode: weird");
    EXPECT_EQ(probes.getConfigMode().value(), SELinuxMode::Disabled);
  }
  {
    SCOPED_TRACE("nothing usable");
    SELinuxHost host;
    host.Prints("sestatus", "SELinux status: enabled\n");
    host.commands.Add("getenforce", "exit 1");
    const SELinuxProbes probes = host.Probes();
    EXPECT_EQ(probes.getConfigModeFromSestatus().error().Message(), "config mode not found in sestatus output");
    auto mode = probes.getConfigMode();
    ASSERT_FALSE(mode.ok());
    // Callers can recognise this outcome by the sentinel; the message does not carry the separate
    // failures of the three sources.
    EXPECT_TRUE(mode.error().Is(kSELinuxConfigUnreadable));
    EXPECT_EQ(mode.error().Message(), "failed to read SELinux configuration");
  }
}

TEST(SELinuxCurrentModeTest, EnforceFileValues) {
  struct Case {
    std::string content;
    SELinuxMode want;
    // An empty text marks the rows that must succeed.
    std::string error;
  };
  // The content is trimmed and read as a whole number, and a plus sign is allowed. 2 and -1 are
  // valid numbers but not valid modes, so their message differs from that of "x", which is no
  // number. The last row has twenty nines, too large for 64 bits.
  const std::vector<Case> cases = {
      {"1\n", SELinuxMode::Enforcing, ""},
      {"0", SELinuxMode::Permissive, ""},
      {" +1 \n", SELinuxMode::Enforcing, ""},
      {"2\n", SELinuxMode::Unknown, "invalid enforce value: 2"},
      {"-1", SELinuxMode::Unknown, "invalid enforce value: -1"},
      {"x", SELinuxMode::Unknown, "parsing \"x\": invalid syntax"},
      {"99999999999999999999", SELinuxMode::Unknown, "parsing \"99999999999999999999\": value out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    SELinuxHost host;
    host.Enforce(c.content);
    auto mode = host.Probes().getCurrentModeFromFile();
    if (c.error.empty()) {
      ASSERT_TRUE(mode.ok()) << mode.error().Message();
      EXPECT_EQ(*mode, c.want);
    } else {
      ASSERT_FALSE(mode.ok());
      EXPECT_EQ(mode.error().Message(), c.error);
    }
  }
}

// The order is the enforce file, then getenforce, then sestatus.
TEST(SELinuxCurrentModeTest, Chain) {
  {
    SCOPED_TRACE("invalid enforce value, then getenforce");
    SELinuxHost host;
    // The file exists and can be read, but 2 is no mode, so it counts as a failed source.
    host.Enforce("2\n");
    host.Prints("getenforce", "Permissive\n");
    EXPECT_EQ(host.Probes().getCurrentMode().value(), SELinuxMode::Permissive);
  }
  {
    SCOPED_TRACE("unknown word from getenforce, then sestatus");
    SELinuxHost host;
    host.Prints("getenforce", "Weird\n");
    host.Prints("sestatus", host.Fixture("sestatus-enforcing.txt"));
    const SELinuxProbes probes = host.Probes();
    EXPECT_EQ(probes.getCurrentModeFromCommand().error().Message(), "unknown mode: Weird");
    EXPECT_EQ(probes.getCurrentMode().value(), SELinuxMode::Enforcing);
  }
  {
    SCOPED_TRACE("nothing usable");
    SELinuxHost host;
    // The words are right but the colon is missing, so the line is not recognised.
    host.Prints("sestatus", "Current mode enforcing\n");
    const SELinuxProbes probes = host.Probes();
    EXPECT_EQ(probes.getCurrentModeFromSestatus().error().Message(), "current mode not found in sestatus output");
    auto mode = probes.getCurrentMode();
    ASSERT_FALSE(mode.ok());
    EXPECT_EQ(mode.error().Message(), "failed to determine current SELinux mode");
  }
}

// A hanging command is killed at its time limit, counts as failed, and
// leaves no process behind; the chain goes on to the next source.
TEST(SELinuxCurrentModeTest, HangingCommandIsKilledAfterTwoSeconds) {
  // Makes orphaned descendants children of this process. Without it the sleeper would go to
  // another process once its shell is dead, and waitpid below could not collect it.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  SELinuxHost host;
  const std::string pids = host.commands.Scratch("pids");
  // The shell starts a sleeper in the background, appends its own pid and the sleeper's as one
  // line, and waits. Killing the shell alone would leave the sleeper running.
  host.commands.Add("getenforce", "/bin/sleep 1000 & echo $$ $! >> " + pids + "; wait");
  host.Prints("sestatus", "Current mode:   permissive\n");

  const SELinuxProbes probes = host.Probes();
  auto fromCommand = probes.getCurrentModeFromCommand();
  ASSERT_FALSE(fromCommand.ok());
  EXPECT_EQ(fromCommand.error().Message(), "timed out after 2s");

  // This runs the hanging command a second time, as no enforce file exists, and then gets its
  // answer from sestatus.
  auto mode = probes.getCurrentMode();
  ASSERT_TRUE(mode.ok()) << mode.error().Message();
  EXPECT_EQ(*mode, SELinuxMode::Permissive);

  // Each run left two pids: the command's and its child's.
  std::ifstream in(pids);
  std::vector<pid_t> shells, sleepers;
  for (pid_t shell = 0, sleeper = 0; in >> shell >> sleeper;) {
    shells.push_back(shell);
    sleepers.push_back(sleeper);
  }
  // One sleeper comes from the direct call and one from the chain, so the chain did try getenforce
  // before going on.
  ASSERT_EQ(sleepers.size(), 2u);
  // The commands themselves were reaped by the runner.
  for (pid_t shell : shells) EXPECT_EQ(::kill(shell, 0), -1) << shell;
  // What they started was killed with them and comes to this process to reap.
  for (pid_t sleeper : sleepers) {
    int status = 0;
    pid_t got = 0;
    // With WNOHANG, waitpid gives 0 while the sleeper still runs, its pid once it is reaped, and
    // -1 on an error. The loop waits up to 1000 times 10 ms, about ten seconds.
    for (int i = 0; i < 1000 && got == 0; ++i) {
      got = ::waitpid(sleeper, &status, WNOHANG);
      if (got == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Must come before the assertion, which leaves the test on failure and would let the sleeper
    // run on.
    if (got != sleeper) ::kill(sleeper, SIGKILL);
    ASSERT_EQ(got, sleeper);
    // Death by SIGKILL shows that the sleeper was killed, not that it ended by itself.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

}  // namespace
}  // namespace mirebeck::metrics
