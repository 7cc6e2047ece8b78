// The glob matcher: pattern syntax, malformed patterns, and expansion over a
// small directory tree.
#include "utils/glob.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace mirebeck::utils {
namespace {

TEST(GlobMatchTest, Table) {
  struct Case {
    const char* pattern;
    const char* name;
    bool want;
  };
  // Two hundred letters without a b make the last row fail for every way of sharing them among its
  // eight stars. A matcher that tried each split in turn would hardly finish, so this row also
  // guards the running time.
  const std::string manyA(200, 'a');
  const Case cases[] = {
      {"*", "abc", true},
      {"*", ".hidden", true},
      {"*.prom", ".prom", true},
      {"*.prom", "a.prom.bak", false},
      {"a*b", "ab", true},
      {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyy", false},
      {"a*", "a/b", false},
      {"a?c", "a/c", false},
      {"?", "\u00e9", true},
      {"??", "\u00e9", false},
      {"?", "", false},
      {"", "", true},
      {"", "a", false},
      {"[a-c]x", "bx", true},
      {"[a-c]x", "dx", false},
      {"[^a-c]", "d", true},
      {"[^a-c]", "b", false},
      {"[!a-c]", "a", false},
      {"[!a-c]", "z", true},
      {"[ac-e]", "d", true},
      {"[\\]]", "]", true},
      {"[\\-]", "-", true},
      {"[z-a]", "m", false},
      {"[\u00e0-\u00ff]", "\u00e9", true},
      {"\\*", "*", true},
      {"\\*", "a", false},
      {"\\a", "a", true},
      {"a\\?", "a?", true},
      {"x\xff", "x\xff", true},
      {"?", "\xff", true},
      {"*a*a*a*a*a*a*a*b", manyA.c_str(), false},
  };
  for (const auto& c : cases) {
    auto got = GlobMatch(c.pattern, c.name);
    ASSERT_TRUE(got.ok()) << c.pattern << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.pattern << " vs " << c.name;
  }
}

TEST(GlobMatchTest, MalformedPatternsFailEvenWhenTheNameMismatchesEarly) {
  for (const char* pattern :
       {"[", "[]", "[]a]", "[a", "[a-", "[a-]", "[-a]", "[^]", "[^", "\\", "x\\", "a[b", "[\\", "[a\\"}) {
    auto got = GlobMatch(pattern, "zzz");
    ASSERT_FALSE(got.ok()) << pattern;
    EXPECT_TRUE(got.error().Is(kBadPattern)) << pattern;
    EXPECT_FALSE(CheckGlobPattern(pattern).ok()) << pattern;
  }
  EXPECT_TRUE(CheckGlobPattern("a[b]*?\\[").ok());
}

class GlobTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* f : {"a.prom", ".b.prom", "c.txt", "sub/x.prom", "sub2/x.prom", "sub2/y.prom", "[lit].prom"}) {
      dir_.WriteFile(f, "m 1\n");
    }
    // The link makes x.prom reachable by a second path and gives the listing test an entry that
    // points to a directory without being one.
    std::filesystem::create_directory_symlink(dir_.Join("sub"), dir_.Join("link"));
  }
  std::string p(std::string_view rel) const { return dir_.Join(rel); }
  testing::TempDir dir_;
};

TEST_F(GlobTreeTest, ExpandsOverSortedListings) {
  struct Case {
    std::string pattern;
    std::vector<std::string> want;
  };
  // Listings sort by byte value, so the dot (0x2e) comes before the bracket (0x5b) and that before
  // the letter a (0x61). Wildcards pass through the directory link, a file used as a directory
  // gives an empty list, and doubled slashes and "." elements vanish from the results.
  const Case cases[] = {
      {p("*.prom"), {p(".b.prom"), p("[lit].prom"), p("a.prom")}},
      {p("*/x.prom"), {p("link/x.prom"), p("sub/x.prom"), p("sub2/x.prom")}},
      {p("s*/?.prom"), {p("sub/x.prom"), p("sub2/x.prom"), p("sub2/y.prom")}},
      {p("nothing*"), {}},
      {p("a.prom"), {p("a.prom")}},
      {p("missing"), {}},
      {p("a.prom/*"), {}},
      {dir_.Path() + "//./a.pro?", {p("a.prom")}},
      {p("\\[lit].prom"), {p("[lit].prom")}},
      {p("*/"), {}},
  };
  for (const auto& c : cases) {
    auto got = Glob(c.pattern);
    // Finding nothing is a success with an empty list; an error is kept for patterns that cannot
    // be read.
    ASSERT_TRUE(got.ok()) << c.pattern << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.pattern;
  }
}

TEST_F(GlobTreeTest, MalformedPatternIsReportedWhateverExists) {
  // Syntax is checked even below a directory that does not exist. In the last pattern the slash
  // ends the element, which leaves "sub\" with nothing after its backslash to escape.
  for (const std::string& pattern : {p("["), p("[/x.prom"), std::string("/no/such/dir/[a-"), p("sub\\/x")}) {
    auto got = Glob(pattern);
    ASSERT_FALSE(got.ok()) << pattern;
    EXPECT_TRUE(got.error().Is(kBadPattern)) << pattern;
  }
}

TEST_F(GlobTreeTest, RelativePatternsStayRelative) {
  const std::string cwd = std::filesystem::current_path();
  ASSERT_EQ(::chdir(dir_.Path().c_str()), 0);
  auto got = Glob("sub*/x.prom");
  auto top = Glob("*.txt");
  // The working directory belongs to the whole process and a failed ASSERT leaves the test at
  // once, so it is restored before the results are checked.
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, (std::vector<std::string>{"sub/x.prom", "sub2/x.prom"}));
  ASSERT_TRUE(top.ok());
  EXPECT_EQ(*top, (std::vector<std::string>{"c.txt"}));
}

TEST_F(GlobTreeTest, ReadDirSortedTellsDirectoriesFromLinks) {
  auto got = ReadDirSorted(dir_.Path());
  ASSERT_TRUE(got.ok());
  std::vector<std::string> names;
  std::vector<std::string> dirs;
  for (const auto& e : *got) {
    names.push_back(e.name);
    // The link is expected in names but not in dirs: isDir describes the entry itself, not what a
    // link points to.
    if (e.isDir) dirs.push_back(e.name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{".b.prom", "[lit].prom", "a.prom", "c.txt", "link", "sub", "sub2"}));
  EXPECT_EQ(dirs, (std::vector<std::string>{"sub", "sub2"}));

  auto missing = ReadDirSorted(p("missing"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "open " + p("missing") + ": no such file or directory");
  EXPECT_FALSE(ReadDirSorted(p("a.prom")).ok());
}

}  // namespace
}  // namespace mirebeck::utils
