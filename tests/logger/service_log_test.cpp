/*
 * Exercises the process-wide service log through its free functions, reading back what reaches the
 * log file, standard error and standard output. InitDefaultLog selects the start-up log on
 * standard error, and Init replaces it with a file and a level word. As this state is shared by
 * the whole program, each test sets the log it needs and the fixture puts the start-up log back
 * afterwards.
 */
#include "logger/service_log.h"

#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "support/capture_fd.h"
#include "support/temp_dir.h"
#include "support/text_lines.h"

namespace mirebeck::logger {
namespace {

using testing::CapturedFd;
using testing::Contains;
using testing::Lines;
using testing::ReadWholeFile;
using testing::TempDir;

class ServiceLogTest : public ::testing::Test {
 protected:
  // Runs before dir_ is destroyed, so the log is switched over while the folder of its file still
  // exists. Standard error is captured meanwhile to keep the switch out of the test output.
  void TearDown() override {
    // Back to the start-up log on standard error, as at program start.
    CapturedFd quiet(STDERR_FILENO);
    InitDefaultLog();
  }

  std::string LogPath() const { return dir_.Join("logs/mirebeck.log"); }
  // The default limits of 1 MiB and one hour are far above what a test writes, so no rotation
  // moves lines out of the file being read.
  void UseFile(std::string_view level, std::int64_t maxSize = 1 << 20) {
    Init(std::make_unique<FileRotator>(LogPath(), maxSize, std::chrono::hours(1)), level);
  }
  std::string FileText() const { return ReadWholeFile(LogPath()); }

  TempDir dir_;
};

TEST_F(ServiceLogTest, StartupLogWritesKeyValueLinesToStandardError) {
  // The capture must come before InitDefaultLog, which picks the plain or the coloured form by
  // what standard error is at that moment.
  CapturedFd err(STDERR_FILENO);
  InitDefaultLog();  // standard error is a file here, so no colours
  Infof("{} version: {}\n", "mirebeck", "1.0.0");
  Debugf("not at info");
  WithFields({{"path", "/metrics"}, {"error", Error::New("broken pipe")}}).Warnf("Failed to write");
  EXPECT_EQ(err.Release(),
            "level=info msg=\"mirebeck version: 1.0.0\\n\"\n"
            "level=warning msg=\"Failed to write\" error=\"broken pipe\" path=/metrics\n");
  EXPECT_EQ(Threshold(), Level::Info);
}

TEST_F(ServiceLogTest, FileLinesCarryTheCallersPosition) {
  CapturedFd err(STDERR_FILENO);
  UseFile("debug");
  // Must stay directly above the Infof call, since it computes the line number of that call.
  const int line = __LINE__ + 1;
  Infof("hello {}", 42);
  const std::string text = FileText();
  ASSERT_TRUE(text.starts_with("[INFO] ")) << text;
  EXPECT_TRUE(text.ends_with(fmt::format("  [{}:{}]:  hello 42\n", __FILE__, line))) << text;
  // The comparison above would hold for a relative path too, so the absolute form is checked
  // separately.
  EXPECT_EQ(std::string(__FILE__).front(), '/') << "the source path is absolute";
  EXPECT_EQ(err.Release(), "") << "after Init with a file nothing goes to standard error";
}

TEST_F(ServiceLogTest, LogOutputWritesStandardOutputAndCarriesItsOwnPosition) {
  UseFile("info");
  CapturedFd out(STDOUT_FILENO);
  LogOutput("Shutting down {}...", "server");
  EXPECT_EQ(out.Release(), "Shutting down server...");
  const std::string text = FileText();
  // The record is logged from inside LogOutput, so it carries a position in the logger's source
  // and not that of this call. The line feed is added in the file only; standard output gets the
  // bare text.
  EXPECT_TRUE(Contains(text, "/src/logger/service_log.cpp:")) << text;
  EXPECT_FALSE(Contains(text, __FILE__)) << text;
  EXPECT_TRUE(text.ends_with("]:  Shutting down server...\n")) << text;
}

TEST_F(ServiceLogTest, FieldsInTheFileLeaveErrorsOut) {
  UseFile("debug");
  WithFields({{"method", "GET"}, {"path", "/healthz"}, {"error", Error::New("broken pipe")}, {"n", 3}})
      .Errorf("Failed to write healthz response to client");
  const std::string text = FileText();
  EXPECT_TRUE(text.starts_with("[ERROR] ")) << text;
  EXPECT_TRUE(Contains(text, "]: method=GET path=/healthz n=3  Failed to write healthz response to client\n")) << text;
  EXPECT_FALSE(Contains(text, "broken pipe")) << text;
}

TEST_F(ServiceLogTest, LevelWords) {
  struct Case {
    const char* word;
    Level threshold;
    bool complains;
  };
  // Case does not matter, but only debug, info and warn are accepted. Any other word, even
  // "warning" or "error", gives the threshold warn and two warning lines.
  const Case cases[] = {
      {"debug", Level::Debug, false}, {"INFO", Level::Info, false}, {"Warn", Level::Warn, false},
      {"warning", Level::Warn, true}, {"error", Level::Warn, true}, {"trace", Level::Warn, true},
      {"", Level::Warn, true},        {"Fatal", Level::Warn, true},
  };
  for (const Case& c : cases) {
    // A new folder for each word means the file holds nothing but what Init itself wrote.
    TempDir dir;
    const std::string path = dir.Join("m.log");
    Init(std::make_unique<FileRotator>(path, 1 << 20, std::chrono::hours(1)), c.word);
    EXPECT_EQ(Threshold(), c.threshold) << c.word;
    const auto lines = Lines(ReadWholeFile(path));
    if (!c.complains) {
      EXPECT_TRUE(lines.empty()) << c.word;
      continue;
    }
    std::string lower = c.word;
    // The complaint shows the word in lower case, so "Fatal" is reported as "fatal". The cast
    // matters because std::tolower is undefined for negative char values.
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    ASSERT_EQ(lines.size(), 2u) << c.word;
    EXPECT_TRUE(lines[0].starts_with("[WARNING] ")) << lines[0];
    EXPECT_TRUE(lines[0].ends_with(":  unknown log level: " + lower + ", use default level: warn")) << lines[0];
    EXPECT_TRUE(lines[1].ends_with(":  support level is [debug,info,warn]")) << lines[1];
  }
}

TEST_F(ServiceLogTest, ThresholdDropsLowerLevels) {
  UseFile("info");
  Debugf("debug record");
  Infof("info record");
  Warnf("warn record");
  Errorf("error record");
  auto lines = Lines(FileText());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].starts_with("[INFO]"));
  EXPECT_TRUE(lines[1].starts_with("[WARNING]"));
  EXPECT_TRUE(lines[2].starts_with("[ERROR]"));

  // The threshold changes on the running log, without another Init, and the record goes to the
  // same file.
  SetLevelWord("debug");
  Debugf("debug record");
  EXPECT_TRUE(Lines(FileText()).back().starts_with("[DEBUG]"));
}

TEST_F(ServiceLogTest, MessageEndingInLineFeedLeavesAnEmptyLine) {
  UseFile("info");
  Infof("{} version: {}\n", "mirebeck", "1.0.0");
  Infof("next");
  const std::string text = FileText();
  EXPECT_TRUE(Contains(text, ":  mirebeck version: 1.0.0\n\n[INFO] ")) << text;
}

TEST_F(ServiceLogTest, UnwritableFileReportsEveryLostRecordOnStandardError) {
  dir_.WriteFile("plain-file", "");
  CapturedFd err(STDERR_FILENO);
  // A regular file stands in place of the folder. The capture is already active, so the count of
  // two below also shows that Init reported nothing of its own.
  Init(std::make_unique<FileRotator>(dir_.Join("plain-file/mirebeck.log"), 1 << 20, std::chrono::hours(1)), "info");
  Infof("one");
  Infof("two");
  const auto lines = Lines(err.Release());
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& l : lines) {
    EXPECT_EQ(l, "Failed to write to log, stat " + dir_.Join("plain-file/mirebeck.log") + ": not a directory");
  }
}

TEST_F(ServiceLogTest, ConcurrentRecordsNeverInterleave) {
  UseFile("debug", 64 << 20);
  constexpr int kThreads = 6;
  constexpr int kRecords = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kRecords; ++i) {
        WithFields({{"thread", t}, {"i", i}}).Infof("record {} of thread {} {}", i, t, std::string(40, 'x'));
        // The level flips to debug at records 0 and 100 and to info at 50 and 150. Both let info
        // records through, so changing the threshold during writes must not lose one.
        if (i % 50 == 0) SetLevelWord(i % 100 == 0 ? "debug" : "info");
      }
    });
  }
  for (auto& th : threads) th.join();
  const auto lines = Lines(FileText());
  // Six threads of 200 records make 1200 lines. Checking both ends of each line would reveal one
  // record cut into by another.
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kRecords));
  for (const auto& l : lines) {
    ASSERT_TRUE(l.starts_with("[INFO] ")) << l;
    ASSERT_TRUE(l.ends_with(std::string(40, 'x'))) << l;
  }
}

}  // namespace
}  // namespace mirebeck::logger
