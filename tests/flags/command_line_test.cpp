/*
 * Runs the command line code over made-up argument lists and checks what it prints, how the
 * process ends and which values it publishes. Cases that end the process run as death tests, where
 * a child's exit status and standard error are matched. The others parse inside the test process
 * and read the result through Get(). That result is shared by the whole process, so the fixture
 * resets it after each test. The failure line and the version text are also checked directly,
 * without parsing.
 */
#include "flags/command_line.h"

#include <unistd.h>

#include <cstdio>
#include <regex>

#include <gtest/gtest.h>

#include "flags/values.h"
#include "logger/service_log.h"
#include "support/capture_fd.h"
#include "version/build_info.h"

namespace mirebeck::flags {
namespace {

using testing::CapturedFd;

// Runs ParseCommandLine over the words, with argv[0] as given.
void ParseWords(std::vector<std::string> words, const ProgramInfo& program = {}) {
  // The pointers lead into the strings of words, which must not change until the parser returns.
  // The closing null pointer follows the convention for main and is not part of the count.
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  ParseCommandLine(static_cast<int>(words.size()), argv.data(), program);
}

class CommandLineTest : public ::testing::Test {
 protected:
  // In this style the child runs the test program anew up to the death test instead of continuing
  // from a plain fork, so threads of the parent cannot disturb it.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
  void TearDown() override { ResetForTesting(); }
};

TEST(FailureLineTest, Layout) {
  EXPECT_EQ(FailureLine("/usr/local/bin/mirebeck", "unknown long flag '--x'"),
            "mirebeck: error: unknown long flag '--x', try --help\n");
  EXPECT_EQ(FailureLine("./build/my-exporter", "t"), "my-exporter: error: t, try --help\n");
}

TEST_F(CommandLineTest, FailureEndsTheProcessWithStatusOne) {
  // The anchors at both ends make this line the whole of standard error, with the program name cut
  // down to its last path component.
  EXPECT_EXIT(ParseWords({"/opt/bin/mirebeck", "--config", "a", "--config", "b"}), ::testing::ExitedWithCode(1),
              "^mirebeck: error: flag 'config' cannot be repeated, try --help\n$");
  EXPECT_EXIT(ParseWords({"mirebeck", "--rate_limit_interval", "later"}), ::testing::ExitedWithCode(1),
              ", try --help\n$");
}

TEST_F(CommandLineTest, HelpEndsTheProcessWithStatusZero) {
  EXPECT_EXIT(ParseWords({"/opt/bin/mirebeck", "-h"}), ::testing::ExitedWithCode(0), "^usage: mirebeck \\[<flags>\\]");
  EXPECT_EXIT(ParseWords({"mirebeck", "--help-long"}), ::testing::ExitedWithCode(0), "Configuration file");
  // The page goes to standard output, which is captured. The empty pattern then checks that
  // nothing reached standard error.
  EXPECT_EXIT(
      {
        CapturedFd out(STDOUT_FILENO);  // the man page
        ParseWords({"mirebeck", "--help-man"});
      },
      ::testing::ExitedWithCode(0), "^$");
}

TEST(VersionTextTest, NameAndVersionFirstThenTheBuildFacts) {
  const std::string text = VersionText({.name = "mirebeck", .version = "2.5.0-rc1"});
  // regex_match has to consume the whole text, so an extra or missing line fails. The sanitizer
  // note and the openssl line are optional, because they depend on the build.
  const std::regex layout(
      "mirebeck version 2\\.5\\.0-rc1\n"
      "  revision:   ([0-9a-f]{40}|unknown)\n"
      "  build date: [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z\n"
      "  compiler:   (GNU|Clang) [0-9.]+\n"
      "  build type: [A-Za-z]+( \\(sanitizers [a-z,]+\\))?\n"
      "  boost:      1\\.[0-9]+\\.[0-9]+\n"
      "(  openssl:    [0-9][0-9a-z.]*\n)?"
      "  zlib:       [0-9]+(\\.[0-9]+)+\n"
      "  protobuf:   [0-9]+\\.[0-9]+\\.[0-9]+\n");
  EXPECT_TRUE(std::regex_match(text, layout)) << text;
  EXPECT_EQ(version::FormatDateTime(version::Build().date).substr(0, 10), version::FormatDate(version::Build().date));
}

TEST(VersionTextTest, DatesAreWrittenInUtc) {
  // Covers the epoch, an ordinary moment, the leap day of 2000 and the last second of 2099.
  const std::pair<std::int64_t, std::string> cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {1700000000, "2023-11-14T22:13:20Z"},
      {951782400, "2000-02-29T00:00:00Z"},
      {4102444799, "2099-12-31T23:59:59Z"},
  };
  for (const auto& [seconds, text] : cases) {
    EXPECT_EQ(version::FormatDateTime(seconds), text);
    EXPECT_EQ(version::FormatDate(seconds), text.substr(0, 10));
  }
}

TEST_F(CommandLineTest, VersionPrintsNameAndVersionAndEndsWithStatusZero) {
  // Standard output goes to standard error here, where the death test reads it.
  EXPECT_EXIT(
      {
        std::fflush(stdout);
        ::dup2(STDERR_FILENO, STDOUT_FILENO);
        ParseWords({"/usr/bin/other-name", "-c", "x.yaml", "--version"}, {.name = "mirebeck", .version = "2.5.0-rc1"});
      },
      ::testing::ExitedWithCode(0), "^mirebeck version 2.5.0-rc1\n  revision: ");
}

TEST_F(CommandLineTest, EarlyAnswerTakesOnlyTheStandardOutputBuiltIns) {
  auto answer = [](std::vector<std::string> words) {
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    AnswerOutputBuiltIns(static_cast<int>(words.size()), argv.data(), {.name = "mirebeck", .version = "1.0.0"});
  };
  // Everything else is left to ParseCommandLine: nothing printed, nothing published.
  for (const auto& words : std::vector<std::vector<std::string>>{
           {"mirebeck"}, {"mirebeck", "-c", "x.yaml"}, {"mirebeck", "--help"}, {"mirebeck", "--bogus"}}) {
    answer(words);
    // Getting here also shows that the call returned instead of ending the process, even for
    // --help and an unknown flag.
    EXPECT_TRUE(Get().error().Is(kNotParsed)) << words.back();
  }
  // The words after --completion-bash are the ones to complete: "--conf" has --config as its
  // single match.
  EXPECT_EXIT(
      {
        std::fflush(stdout);
        ::dup2(STDERR_FILENO, STDOUT_FILENO);
        answer({"mirebeck", "--completion-bash", "--conf"});
      },
      ::testing::ExitedWithCode(0), "^--config\n$");
  for (const char* builtIn : {"--version", "--help-man", "--completion-script-bash", "--completion-script-zsh"}) {
    EXPECT_EXIT(
        {
          CapturedFd out(STDOUT_FILENO);
          answer({"mirebeck", builtIn});
        },
        ::testing::ExitedWithCode(0), "^$")
        << builtIn;
  }
}

TEST_F(CommandLineTest, PublishesTheValues) {
  // Holds only if no earlier test left values behind, which TearDown sees to.
  EXPECT_TRUE(Get().error().Is(kNotParsed));
  ParseWords({"mirebeck", "-c", "/tmp/x.yaml", "--collector.textfile.directory=/t"});
  auto v = Get();
  ASSERT_TRUE(v.ok());
  EXPECT_EQ((*v)->config, "/tmp/x.yaml");
  EXPECT_EQ((*v)->textfileDirectories, std::vector<std::string>{"/t"});
}

TEST_F(CommandLineTest, ScrapeUriCheckAndInsecureWarning) {
  struct Case {
    std::vector<std::string> args;
    std::string uri;
    std::string log;
  };
  // A rejected address gives two warnings and leaves the URI empty, which is also the default.
  // "/status" has no scheme at all, so the name after the colon is empty.
  const Case cases[] = {
      {{"mirebeck", "-s", "https://host:8443/status?auto"}, "https://host:8443/status?auto", ""},
      {{"mirebeck", "-s", "ftp://host/x"},
       "",
       "level=warning msg=\"Invalid scrape uri: unsupported scheme: ftp\"\n"
       "level=warning msg=\"Use default scrape uri: \"\n"},
      {{"mirebeck", "--scrape_uri=/status"},
       "",
       "level=warning msg=\"Invalid scrape uri: unsupported scheme: \"\n"
       "level=warning msg=\"Use default scrape uri: \"\n"},
      {{"mirebeck", "--insecure"},
       "",
       "level=warning msg=\"Insecure mode enabled, this is not recommended for production use.\"\n"},
  };
  for (const Case& c : cases) {
    // The capture begins before the log is set up, so whatever the log writes from then on lands
    // in it.
    CapturedFd err(STDERR_FILENO);
    logger::InitDefaultLog();
    ParseWords(c.args);
    EXPECT_EQ(err.Release(), c.log) << c.args[1];
    EXPECT_EQ((*Get())->scrapeUri, c.uri) << c.args[1];
    // The fixture resets only after the whole test, so each case has to clear the published values
    // for the next one.
    ResetForTesting();
  }
}

}  // namespace
}  // namespace mirebeck::flags
