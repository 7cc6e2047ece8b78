/*
 * Tests the two ways into Settings: ParseSettingsYaml on a text and Unpack on a path. The first
 * runs as a table over a fixed starting value, which shows whether a field was replaced, emptied
 * or left alone. The second runs on files in a temporary folder with standard error captured,
 * because part of what Unpack does for a missing file is visible only in the log.
 */
#include "config/settings.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "logger/service_log.h"
#include "support/capture_fd.h"
#include "support/temp_dir.h"

namespace mirebeck::config {
namespace {

using testing::CapturedFd;
using testing::TempDir;

TEST(ParseSettingsYamlTest, Cases) {
  struct Case {
    const char* name;
    std::string yaml;
    Settings want;
    const char* error;  // null for none
  };
  // The address is neither empty nor used by any input, so a kept value can be told from one reset
  // to "".
  const Settings start{"http://before/", false};
  // An empty or comment-only text gives EOF, but a bare "---" opens a document and succeeds. In
  // "first document only" the second document is malformed, which proves that it is not parsed at
  // all.
  const Case cases[] = {
      {"both keys", "scrape_uri: http://h/x\ninsecure: true\n", {"http://h/x", true}, nullptr},
      {"absent keys stay", "other: 1\n", start, nullptr},
      {"yes is a truth value", "insecure: yes\n", {"http://before/", true}, nullptr},
      {"empty value is the zero value", "scrape_uri:\n", {"", false}, nullptr},
      {"only the document start", "---\n", start, nullptr},
      {"first document only", "insecure: true\n---\nscrape_uri: [\n", {"http://before/", true}, nullptr},
      {"empty file", "", start, "EOF"},
      {"only comments", "# scrape_uri: x\n\n", start, "EOF"},
      {"wrong type keeps its own field",
       "insecure: maybe\nscrape_uri: http://new/\n",
       {"http://new/", false},
       "yaml: line 1: cannot decode \"maybe\" into insecure (a truth value)"},
      {"quoted truth value is text", "insecure: 'true'\n", start,
       "yaml: line 1: cannot decode \"true\" into insecure (a truth value)"},
      {"mapping for a text", "scrape_uri: {a: 1}\n", start,
       "yaml: line 1: cannot decode a mapping into scrape_uri (a text)"},
      {"syntax error changes nothing", "scrape_uri: http://x/\ninsecure: [\n", start, nullptr},
      {"not a mapping", "- a\n- b\n", start, "yaml: line 1: cannot decode a sequence into the settings"},
  };
  for (const Case& c : cases) {
    Settings s = start;
    Status st = ParseSettingsYaml(c.yaml, s);
    EXPECT_EQ(s.ScrapeUri, c.want.ScrapeUri) << c.name;
    EXPECT_EQ(s.Insecure, c.want.Insecure) << c.name;
    // This case has a null error in the table yet must fail, so it is picked out by name ahead of
    // the null branch. Only the start of its message is checked, the rest being the parser's
    // wording. Renaming the case means changing this line too.
    if (std::string_view(c.name) == "syntax error changes nothing") {
      ASSERT_FALSE(st.ok());
      EXPECT_TRUE(st.error().Message().starts_with("yaml: line ")) << st.error().Message();
    } else if (c.error == nullptr) {
      EXPECT_TRUE(st.ok()) << c.name << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st.ok()) << c.name;
      EXPECT_EQ(st.error().Message(), c.error) << c.name;
    }
  }
  Settings s;
  // The table compares the text "EOF"; this checks that the error can also be recognised by its
  // kind, kEOF.
  EXPECT_TRUE(ParseSettingsYaml("", s).error().Is(kEOF));
}

class UnpackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The start-up log at debug, on a captured standard error.
    err_ = std::make_unique<CapturedFd>(STDERR_FILENO);
    // Comes after the capture is in place, so that the log is set up on the captured descriptor.
    logger::InitDefaultLog();
    logger::SetLevelWord("debug");
  }
  void TearDown() override {
    // Ends the test's capture first, if Logged has not already done so, so that the two captures
    // of the same descriptor do not overlap.
    err_.reset();
    CapturedFd quiet(STDERR_FILENO);
    logger::InitDefaultLog();
  }
  // Ends the capture as well as returning its text, so a test may call it once, after the action
  // it checks; err_ is null afterwards.
  std::string Logged() {
    std::string text = err_->Release();
    err_.reset();
    return text;
  }

  TempDir dir_;
  std::unique_ptr<CapturedFd> err_;
};

// A missing file counts as success and leaves the settings as they were. The second log line is at
// debug level and appears because SetUp lowers the level.
TEST_F(UnpackTest, MissingFileIsNoError) {
  Settings s{"keep", true};
  const std::string path = dir_.Join("absent.yaml");
  EXPECT_TRUE(Unpack(path, s).ok());
  EXPECT_EQ(s.ScrapeUri, "keep");
  EXPECT_EQ(Logged(), "level=error msg=\"" + path + " file not found\"\nlevel=debug msg=\"Use default config\"\n");
}

TEST_F(UnpackTest, ReadsTheFile) {
  Settings s;
  EXPECT_TRUE(Unpack(dir_.WriteFile("c.yaml", "port: 9200\nscrape_uri: https://h/\n"), s).ok());
  EXPECT_EQ(s.ScrapeUri, "https://h/");
  // Nothing is logged on a normal read, even at debug level, and the port key, which is not a
  // setting here, passes silently.
  EXPECT_EQ(Logged(), "");
}

// An existing but empty file is an error, unlike a missing one.
TEST_F(UnpackTest, EmptyFileGivesEof) {
  Settings s;
  Status st = Unpack(dir_.WriteFile("c.yaml", ""), s);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "EOF");
}

// A path that exists but is no regular file is reported as a failed read, not treated as missing.
TEST_F(UnpackTest, FolderFailsOnRead) {
  Settings s;
  Status st = Unpack(dir_.Path(), s);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "read " + dir_.Path() + ": is a directory");
}

TEST_F(UnpackTest, OversizedFileIsRefused) {
  Settings s;
  // One byte over the limit of 16 * 1024 * 1024 = 16777216. The content is a single comment, which
  // would give EOF if parsed, so the expected message shows that the size is checked first.
  const std::string path = dir_.WriteFile("big.yaml", std::string(kMaxConfigBytes + 1, '#'));
  Status st = Unpack(path, s);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "read " + path + ": file larger than 16777216 bytes");
}

}  // namespace
}  // namespace mirebeck::config
