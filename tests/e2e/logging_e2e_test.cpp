// The real binary: which messages go to standard error before the log set-up
// and which go to the log file after it.
#include <signal.h>

#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/process.h"
#include "support/temp_dir.h"
#include "support/text_lines.h"

namespace mirebeck::testing {
namespace {

using namespace std::chrono_literals;

// Runs the real binary against a configuration in a temporary folder and checks which records
// reach standard error, standard output and the log file. WriteConfig has to run before
// RunUntilStopped, because it picks the port that the health check then polls. Tests read the log
// file only after the process has ended, so it holds the records of the stop as well. Tests where
// set-up or the command line ends the program skip RunUntilStopped and wait for the exit directly.
class LoggingE2ETest : public ::testing::Test {
 protected:
  std::string LogPath() const { return dir_.Join("logs/mirebeck.log"); }

  // A configuration on a free loopback port with the log file in the temp
  // folder, plus `extra` lines.
  std::string WriteConfig(std::string_view logExtra = "", std::string_view extra = "") {
    port_ = FreePort();
    return dir_.WriteFile("mirebeck.yaml", fmt::format("address: 127.0.0.1\nport: {}\nlog:\n  log_path: {}\n{}{}",
                                                       port_, LogPath(), logExtra, extra));
  }

  // Starts the binary, waits for it to serve, stops it with SIGTERM and
  // returns its exit status.
  int RunUntilStopped(ChildProcess& p) {
    // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function
    // returning void.
    EXPECT_TRUE(WaitForHealthy(port_)) << p.Stderr();
    p.Signal(SIGTERM);
    auto status = p.Wait(30s);
    EXPECT_TRUE(status.has_value());
    // A process still running after the wait gives -1, which fails the callers' comparison with 0.
    return status.value_or(-1);
  }

  TempDir dir_;
  unsigned short port_ = 0;
};

TEST_F(LoggingE2ETest, StartupMessagesOnStandardErrorThenTheFileOnly) {
  const std::string config = WriteConfig();
  ChildProcess p({ExporterBinary(), "-c", config});
  ASSERT_EQ(RunUntilStopped(p), 0);

  const auto err = Lines(p.Stderr());
  // The exact count also proves that nothing more goes to standard error once the log file is in
  // use.
  ASSERT_EQ(err.size(), 3u) << p.Stderr();
  EXPECT_TRUE(err[0].starts_with("level=info msg=\"mirebeck version: ")) << err[0];
  // A backslash, an n and a quote: the message ends in a newline, which this format writes
  // escaped.
  EXPECT_TRUE(err[0].ends_with("\\n\"")) << err[0];
  EXPECT_EQ(err[1], "level=info msg=\"Loaded config file from: " + config + "\"");
  EXPECT_EQ(err[2], "level=info msg=\"CommonConfig file loaded\"");

  // Standard output also carries the collectors' records.
  const std::string out = p.Stdout();
  EXPECT_TRUE(Contains(out, fmt::format("Listening and serving mirebeck on [http://127.0.0.1:{}]\n", port_))) << out;
  EXPECT_TRUE(Contains(out, "Shutting down server...")) << out;

  const std::string log = ReadWholeFile(LogPath());
  for (const char* message :
       {"]:  Runing  mirebeck\n", "]:  service received signal: terminated\n", "]:  Stopping Server\n",
        "]:  Server gracefully stopped\n", "]:  Exit exporter server completed\n"}) {
    EXPECT_TRUE(Contains(log, message)) << message << "\n" << log;
  }
  for (const auto& line : Lines(log)) {
    EXPECT_TRUE(line.starts_with("[INFO] ") || line.starts_with("[DEBUG] ")) << line;
    // A full path under the fixed source folder, never the folder it was built in.
    EXPECT_TRUE(Contains(line, "  [" + SourcePrefix() + "/src/")) << "source path: " << line;
    // When the sources really lie in the fixed folder, both prefixes are equal and this check
    // would contradict the one above.
    if (SourceDir() != SourcePrefix()) {
      EXPECT_FALSE(Contains(line, SourceDir() + "/")) << line;
    }
  }
  // The dual output's record carries its own position.
  EXPECT_TRUE(Contains(log, "[" + SourcePrefix() + "/src/logger/service_log.cpp:")) << log;
  EXPECT_TRUE(Contains(log, "]:  Shutting down server...\n")) << log;
}

TEST_F(LoggingE2ETest, UnknownLevelWordWarnsAtTheTopOfTheFile) {
  ChildProcess p({ExporterBinary(), "--config", WriteConfig("  level: Warning\n")});
  ASSERT_EQ(RunUntilStopped(p), 0);
  const auto lines = Lines(ReadWholeFile(LogPath()));
  // A normal run logs its start and stop at info, so two lines alone show that the level fell back
  // to warn. The configured "Warning" appears in lower case in the message.
  ASSERT_EQ(lines.size(), 2u) << "at warn the info records are dropped";
  EXPECT_TRUE(lines[0].starts_with("[WARNING] ")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with("]:  unknown log level: warning, use default level: warn")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with("]:  support level is [debug,info,warn]")) << lines[1];
}

TEST_F(LoggingE2ETest, BadSettingsAreLoggedAndSetUpGoesOn) {
  ChildProcess p({ExporterBinary(), "-c", WriteConfig("  max_age: 1h\n", "insecure: maybe\n")});
  ASSERT_EQ(RunUntilStopped(p), 0);
  const std::string log = ReadWholeFile(LogPath());
  EXPECT_TRUE(Contains(log,
                       "]:  Failed to unpack config: yaml: line 6: cannot decode \"maybe\" into insecure (a "
                       "truth value)\n"))
      << log;
  EXPECT_TRUE(Contains(log, "]:  Use default config\n")) << log;
}

TEST_F(LoggingE2ETest, WronglyTypedKeyKeepsTheOtherKeys) {
  // max_age is wrong; port and log_path still apply.
  ChildProcess p({ExporterBinary(), "-c", WriteConfig("  max_age: soon\n")});
  // Reaching the server on `port_` proves that the configured port was kept despite the bad key.
  ASSERT_EQ(RunUntilStopped(p), 0);
  const std::string err = p.Stderr();
  // One string over both records, so they must follow each other directly. The quotes around soon
  // are escaped because the message is itself quoted.
  EXPECT_TRUE(Contains(err,
                       "level=error msg=\"Failed to parse config file: yaml: line 5: cannot decode \\\"soon\\\" "
                       "into max_age (a duration)\"\nlevel=info msg=\"Use default config\"\n"))
      << err;
  EXPECT_TRUE(std::filesystem::exists(LogPath()));
}

TEST_F(LoggingE2ETest, BadLogSizeEndsSetUp) {
  ChildProcess p({ExporterBinary(), "-c", WriteConfig("  max_size: 10XB\n")});
  // No signal is sent, as the bad size has to end the process by itself.
  auto status = p.Wait(30s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  const auto err = Lines(p.Stderr());
  // Guards the iterator arithmetic below, since end() - 4 is undefined on a shorter vector.
  ASSERT_GE(err.size(), 4u) << p.Stderr();
  const std::vector<std::string> tail(err.end() - 4, err.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"level=error msg=\"Parsing log size failed: unhandled size name: xb\"",
                                            "level=error msg=\"SetUp error: unhandled size name: xb\"",
                                            "level=error msg=\"SetUp error: unhandled size name: xb\"",
                                            "unhandled size name: xb"}));
  // Set-up ended before a log file was created.
  EXPECT_FALSE(std::filesystem::exists(LogPath()));
}

TEST_F(LoggingE2ETest, UnwritableLogLosesRecordsButKeepsServing) {
  // A plain file named logs makes every path below it fail with "not a directory". Unlike removed
  // permissions, this also works when the tests run as root.
  dir_.WriteFile("logs", "a file where the log folder should be");
  ChildProcess p({ExporterBinary(), "-c", WriteConfig()});
  ASSERT_EQ(RunUntilStopped(p), 0);
  const std::string err = p.Stderr();
  EXPECT_TRUE(Contains(err, "Failed to write to log, stat " + LogPath() + ": not a directory\n")) << err;
}

TEST_F(LoggingE2ETest, CommandLineFailuresAndHelp) {
  ChildProcess bad({ExporterBinary(), "--config", "a", "--config", "b"});
  ASSERT_EQ(bad.Wait(30s), 1);
  EXPECT_TRUE(bad.Stderr().ends_with("mirebeck: error: flag 'config' cannot be repeated, try --help\n"))
      << bad.Stderr();

  ChildProcess help({ExporterBinary(), "--help"});
  ASSERT_EQ(help.Wait(30s), 0);
  // The help text is expected on standard error even though the exit status is 0.
  EXPECT_TRUE(Contains(help.Stderr(), "usage: mirebeck [<flags>]\n")) << help.Stderr();
  EXPECT_TRUE(Contains(help.Stderr(), "--collector.textfile.directory=DIR")) << help.Stderr();
}

}  // namespace
}  // namespace mirebeck::testing
