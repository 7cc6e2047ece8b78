// Host file reading and the bounded line scanner: what is refused, where the
// bounds fall, and that a scan of a stream and of text in memory agree.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "utils/host_file.h"
#include "utils/line_scanner.h"

namespace mirebeck::utils {
namespace {

using testing::TempDir;

TEST(HostFileTest, RefusesWhatIsNotARegularFileWithoutBlocking) {
  TempDir dir;
  const std::string fifo = dir.Join("fifo");
  // Nobody holds the writing end, so a plain blocking open for reading would hang here instead of
  // failing.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string missing = dir.Join("missing");
  const std::pair<std::string, std::string> cases[] = {
      {fifo, "open " + fifo + ": not a regular file"},
      {dir.Path(), "open " + dir.Path() + ": is a directory"},
      {missing, "open " + missing + ": no such file or directory"},
  };
  for (const auto& [path, want] : cases) {
    auto fd = OpenHostFile(path);
    ASSERT_FALSE(fd.ok()) << path;
    EXPECT_EQ(fd.error().Message(), want);
  }
  // The caller that looks for itself gets the FIFO, still without blocking.
  EXPECT_TRUE(OpenNonBlocking(fifo).ok());
}

TEST(HostFileTest, ReadsWithinTheBoundWhateverTheClaimedSize) {
  TempDir dir;
  const std::string big(10000, 'x');
  const std::string path = dir.WriteFile("f", big);
  // The hint may be absent, too small, exact or a tebibyte, far above the 1 MiB bound passed
  // beside it. It must not change the 10000 bytes returned.
  for (std::size_t hint : {std::size_t{0}, std::size_t{10}, big.size(), std::size_t{1} << 40}) {
    // Reading moves the offset of a descriptor, so each hint gets a newly opened one that starts
    // at the beginning.
    auto fd = OpenHostFile(path);
    ASSERT_TRUE(fd.ok());
    auto whole = ReadHostFile(*fd, path, 1 << 20, hint);
    ASSERT_TRUE(whole.ok()) << hint;
    EXPECT_EQ(*whole, big) << hint;
  }
  auto fd = OpenHostFile(path);
  ASSERT_TRUE(fd.ok());
  // Here the bound cuts the text short without an error, unlike FileStream, which fails once its
  // bound is passed.
  EXPECT_EQ(ReadHostFile(*fd, path, 5000)->size(), 5000u);
}

TEST(HostFileTest, StreamFailsOnlyPastItsBound) {
  TempDir dir;
  const std::string path = dir.WriteFile("f", std::string(100, 'y'));
  // The bound is inclusive: 100 bytes pass under a limit of 100, while a limit of 99 fails the
  // whole read rather than returning a shortened text.
  auto exact = FileStream::Open(path, 100);
  ASSERT_TRUE(exact.ok());
  EXPECT_EQ(ReadAll(**exact)->size(), 100u);

  auto small = FileStream::Open(path, 99);
  ASSERT_TRUE(small.ok());
  auto read = ReadAll(**small);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().Message(), "read " + path + ": file exceeds 99 bytes");
}

// Every line a scan yields, then its error text ("" at a normal end).
std::vector<std::string> scanAll(LineScanner& s) {
  std::vector<std::string> out;
  // Next only fills a view, so each line is copied into a string before the next call can reuse
  // the memory behind it.
  std::string_view line;
  while (s.Next(line)) out.emplace_back(line);
  out.push_back(s.Err() ? s.Err()->Message() : "");
  return out;
}

TEST(LineScannerTest, StreamAndTextAgreeOnLinesAndBounds) {
  constexpr std::size_t kBound = 8;
  struct Case {
    std::string input;
    std::vector<std::string> want;
  };
  // The last element of want is the error slot, not a line: empty input yields no line at all,
  // while a single line feed yields one empty line and then the normal end. With a bound of 8, a
  // line may hold 7 bytes before its line feed, so 1234567 followed by a carriage return makes 8
  // and fails.
  const Case cases[] = {
      {"", {""}},
      {"\n", {"", ""}},
      {"a\r\nb\n\nc", {"a", "b", "", "c", ""}},
      {"1234567\n", {"1234567", ""}},        // bound - 1 bytes fit
      {"123456\r\nx", {"123456", "x", ""}},  // the carriage return counts
      {"1234567\r\n", {"token too long"}},
      {"ok\n12345678", {"ok", "token too long"}},  // with or without a line feed
  };
  for (const auto& c : cases) {
    TextStream in(c.input);
    LineScanner fromStream(in, kBound);
    EXPECT_EQ(scanAll(fromStream), c.want) << c.input;
    LineScanner fromText(std::string_view(c.input), kBound);
    EXPECT_EQ(scanAll(fromText), c.want) << c.input;
  }
  TextStream in("abc");
  LineScanner s(in, kBound);
  std::string_view line;
  while (s.Next(line)) {
  }
  // Running out of input is not an error, so a caller must look at Err after the loop to tell a
  // finished scan from a broken one.
  ASSERT_TRUE(s.Err() == std::nullopt);

  LineScanner tooLong(std::string_view("123456789"), kBound);
  // An overlong line is not handed out in part; Next returns false at once and the reason is left
  // in Err.
  EXPECT_FALSE(tooLong.Next(line));
  EXPECT_TRUE(tooLong.Err()->Is(kLineTooLong));
}

TEST(LineScannerTest, LongLinesGrowTheBufferUpToTheBound) {
  // At 70000 bytes the line is well below the bound of 131072, so it must arrive whole, and the
  // short lines around it show that their text is not lost as the buffer grows.
  const std::string line(70000, 'z');
  const std::string text = "a\n" + line + "\nb";
  TextStream in(text);
  LineScanner s(in, 1 << 17);
  EXPECT_EQ(scanAll(s), (std::vector<std::string>{"a", line, "b", ""}));
}

TEST(LineScannerTest, AReadFailureStopsTheScan) {
  TempDir dir;
  const std::string path = dir.WriteFile("f", "one\ntwo\nthree\n");
  // The file has 14 bytes and the stream stops at 6. Although "one" lies within those 6, the
  // expected result is the error alone, with no line before it.
  auto file = FileStream::Open(path, 6);
  ASSERT_TRUE(file.ok());
  LineScanner s(**file, 64);
  EXPECT_EQ(scanAll(s), (std::vector<std::string>{"read " + path + ": file exceeds 6 bytes"}));
}

}  // namespace
}  // namespace mirebeck::utils
