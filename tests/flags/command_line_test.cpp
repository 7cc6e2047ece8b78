#include "flags/command_line.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "flags/values.h"
#include "logger/service_log.h"
#include "support/capture_fd.h"

namespace mirebeck::flags {
namespace {

using testing::CapturedFd;

// Runs ParseCommandLine over the words, with argv[0] as given.
void ParseWords(std::vector<std::string> words) {
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  ParseCommandLine(static_cast<int>(words.size()), argv.data());
}

class CommandLineTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
  void TearDown() override { ResetForTesting(); }
};

TEST(FailureLineTest, Layout) {
  EXPECT_EQ(FailureLine("/usr/local/bin/mirebeck", "unknown long flag '--x'"),
            "mirebeck: error: unknown long flag '--x', try --help\n");
  EXPECT_EQ(FailureLine("./build/my-exporter", "t"), "my-exporter: error: t, try --help\n");
}

TEST_F(CommandLineTest, FailureEndsTheProcessWithStatusOne) {
  EXPECT_EXIT(ParseWords({"/opt/bin/mirebeck", "--config", "a", "--config", "b"}), ::testing::ExitedWithCode(1),
              "^mirebeck: error: flag 'config' cannot be repeated, try --help\n$");
  EXPECT_EXIT(ParseWords({"mirebeck", "--rate_limit_interval", "later"}), ::testing::ExitedWithCode(1),
              ", try --help\n$");
}

TEST_F(CommandLineTest, HelpEndsTheProcessWithStatusZero) {
  EXPECT_EXIT(ParseWords({"/opt/bin/mirebeck", "-h"}), ::testing::ExitedWithCode(0), "^usage: mirebeck \\[<flags>\\]");
  EXPECT_EXIT(ParseWords({"mirebeck", "--help-long"}), ::testing::ExitedWithCode(0), "Configuration file");
  EXPECT_EXIT(
      {
        CapturedFd out(STDOUT_FILENO);  // the man page
        ParseWords({"mirebeck", "--help-man"});
      },
      ::testing::ExitedWithCode(0), "^$");
}

TEST_F(CommandLineTest, PublishesTheValues) {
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
    CapturedFd err(STDERR_FILENO);
    logger::InitDefaultLog();
    ParseWords(c.args);
    EXPECT_EQ(err.Release(), c.log) << c.args[1];
    EXPECT_EQ((*Get())->scrapeUri, c.uri) << c.args[1];
    ResetForTesting();
  }
}

}  // namespace
}  // namespace mirebeck::flags
