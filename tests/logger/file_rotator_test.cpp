/*
 * Drives FileRotator against real files in a temporary folder, with a fake clock deciding how old
 * they are. The current file has the bare name and older generations carry the suffixes .1 to .4.
 * The tests write records and then read the files back, so they pin down when a rotation happens,
 * where each generation goes and what is left after a failure. Size and age are judged before a
 * record is written, which is why a file may end up larger than its limit.
 */
#include "logger/file_rotator.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace mirebeck::logger {
namespace {

using testing::FakeClock;
using testing::ReadWholeFile;
using testing::TempDir;

// The names in dir, sorted.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // Directory iteration has no fixed order, so the names are sorted before they can be compared
  // with a list.
  std::sort(out.begin(), out.end());
  return out;
}

// Sets access and modification time alike. The time is split into seconds and a remainder, so
// 1500000000 ns becomes 1 s and 500000000 ns.
void SetModTime(const std::string& path, utils::TimePoint t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = ns / 1000000000;
  times[0].tv_nsec = times[1].tv_nsec = ns % 1000000000;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// A failed ASSERT leaves only this helper, not the calling test; it is there to keep the count
// from being read out of a failed result.
void MustWrite(FileRotator& r, std::string_view data) {
  auto n = r.Write(data);
  ASSERT_TRUE(n.ok()) << n.error().Message();
  EXPECT_EQ(*n, data.size());
}

class FileRotatorTest : public ::testing::Test {
 protected:
  std::string Base() const { return dir_.Join("mirebeck.log"); }
  std::string Gen(int n) const { return Base() + "." + std::to_string(n); }

  TempDir dir_;
  // Starts at the real time because files written by the tests get real modification times, which
  // the rotator compares with this clock.
  FakeClock clock_{std::chrono::system_clock::now()};
};

TEST_F(FileRotatorTest, GenerationNames) {
  FileRotator r(Base(), 10, std::chrono::hours(1), clock_);
  EXPECT_EQ(r.getLogPath(1), Base() + ".1");
  EXPECT_EQ(r.getLogPath(4), Base() + ".4");
}

TEST_F(FileRotatorTest, KeepsAtMostFiveFiles) {
  FileRotator r(Base(), 10, std::chrono::hours(1), clock_);
  // Each record passes the limit, so every write after the first rotates.
  for (int i = 0; i < 7; ++i) MustWrite(r, "record-" + std::to_string(i) + "!!!");
  // Seven records of 11 bytes cause six rotations. Record 6 is current, records 5 to 2 fill .1 to
  // .4, and records 0 and 1 have dropped off the end.
  EXPECT_EQ(Names(dir_.Path()), (std::vector<std::string>{"mirebeck.log", "mirebeck.log.1", "mirebeck.log.2",
                                                          "mirebeck.log.3", "mirebeck.log.4"}));
  EXPECT_EQ(ReadWholeFile(Base()), "record-6!!!");
  EXPECT_EQ(ReadWholeFile(Gen(1)), "record-5!!!");
  EXPECT_EQ(ReadWholeFile(Gen(4)), "record-2!!!");
}

TEST_F(FileRotatorTest, ShiftsAroundAMissingGeneration) {
  dir_.WriteFile("mirebeck.log", "current-and-too-long");
  dir_.WriteFile("mirebeck.log.1", "one");
  dir_.WriteFile("mirebeck.log.3", "three");
  // The current file has 20 bytes against a limit of 10, so the first write rotates. Each
  // generation moves up by one: .3 to .4 and .1 to .2, and the gap at .2 becomes a gap at .3.
  FileRotator r(Base(), 10, std::chrono::hours(1), clock_);
  MustWrite(r, "new");
  EXPECT_EQ(ReadWholeFile(Base()), "new");
  EXPECT_EQ(ReadWholeFile(Gen(1)), "current-and-too-long");
  EXPECT_EQ(ReadWholeFile(Gen(2)), "one");
  EXPECT_FALSE(std::filesystem::exists(Gen(3)));
  EXPECT_EQ(ReadWholeFile(Gen(4)), "three");
}

TEST_F(FileRotatorTest, AppendsToAnEarlierFileAndCountsItsSize) {
  dir_.WriteFile("mirebeck.log", "12345678");
  FileRotator r(Base(), 10, std::chrono::hours(1), clock_);
  MustWrite(r, "abc");  // 8 is not above 10: appended
  EXPECT_EQ(ReadWholeFile(Base()), "12345678abc");
  MustWrite(r, "d");  // 11 is: rotated first
  EXPECT_EQ(ReadWholeFile(Base()), "d");
  EXPECT_EQ(ReadWholeFile(Gen(1)), "12345678abc");
}

TEST_F(FileRotatorTest, SizeLimitIsStrict) {
  FileRotator r(Base(), 4, std::chrono::hours(1), clock_);
  MustWrite(r, "ab");
  MustWrite(r, "cd");  // size 2, then 4: neither is above 4
  MustWrite(r, "ef");  // size 4 is not above 4 either
  EXPECT_EQ(ReadWholeFile(Base()), "abcdef");
  // The file now holds 6 bytes, which is above 4, so this write is the first to rotate.
  MustWrite(r, "g");
  EXPECT_EQ(ReadWholeFile(Base()), "g");
}

TEST_F(FileRotatorTest, SizeZeroPutsEveryRecordInANewFile) {
  // A new file has size 0, which is not above 0, so the first write stays. After one byte the size
  // is 1 and the next write rotates.
  FileRotator r(Base(), 0, std::chrono::hours(1), clock_);
  MustWrite(r, "a");
  MustWrite(r, "b");
  MustWrite(r, "c");
  EXPECT_EQ(ReadWholeFile(Base()), "c");
  EXPECT_EQ(ReadWholeFile(Gen(1)), "b");
  EXPECT_EQ(ReadWholeFile(Gen(2)), "a");
}

TEST_F(FileRotatorTest, RecordLargerThanTheLimitIsWrittenWhole) {
  FileRotator r(Base(), 5, std::chrono::hours(1), clock_);
  // Sixteen bytes go into an empty file despite the limit of 5, because the size of the incoming
  // record does not count. Only the next write finds the file too large.
  MustWrite(r, "0123456789012345");
  EXPECT_EQ(ReadWholeFile(Base()), "0123456789012345");
  MustWrite(r, "x");
  EXPECT_EQ(ReadWholeFile(Gen(1)), "0123456789012345");
  EXPECT_EQ(ReadWholeFile(Base()), "x");
}

TEST_F(FileRotatorTest, AgeZeroRotatesBeforeEveryWrite) {
  dir_.WriteFile("mirebeck.log", "left by an earlier run\n");
  // The file was written after the fake clock took its start time, so its real modification time
  // could lie in that clock's future. Dating it back gives it a positive age.
  SetModTime(Base(), clock_.Now() - std::chrono::seconds(1));
  FileRotator r(Base(), 1000, utils::Duration(0), clock_);
  MustWrite(r, "first");  // the very first write already rotates
  // Moves the age of the new file off exactly zero, so the result does not hang on how an age
  // equal to the limit is treated.
  clock_.Advance(std::chrono::nanoseconds(1));
  MustWrite(r, "second");
  EXPECT_EQ(ReadWholeFile(Base()), "second");
  EXPECT_EQ(ReadWholeFile(Gen(1)), "first");
  EXPECT_EQ(ReadWholeFile(Gen(2)), "left by an earlier run\n");
}

TEST_F(FileRotatorTest, OldOrLargeFileFromAnEarlierRunIsRotatedAtFirstWrite) {
  dir_.WriteFile("mirebeck.log", "old");
  // Two hours against a limit of one: age alone causes the rotation, as 3 bytes are far below
  // 1000.
  SetModTime(Base(), clock_.Now() - std::chrono::hours(2));
  {
    FileRotator r(Base(), 1000, std::chrono::hours(1), clock_);
    MustWrite(r, "new");
    EXPECT_EQ(ReadWholeFile(Gen(1)), "old");
    // The age of the new file counts from its creation.
    clock_.Advance(std::chrono::minutes(59));
    MustWrite(r, "+");
    EXPECT_EQ(ReadWholeFile(Base()), "new+");
    // 59 and 2 minutes make 61 since creation, though the last write was only 2 minutes ago.
    // Appending therefore does not renew the age.
    clock_.Advance(std::chrono::minutes(2));
    MustWrite(r, "next");
    EXPECT_EQ(ReadWholeFile(Gen(1)), "new+");
  }
  dir_.WriteFile("mirebeck.log", std::string(20, 'L'));
  // A fresh rotator has written nothing itself, so it must learn the 20 bytes from the disk.
  FileRotator big(Base(), 10, std::chrono::hours(1), clock_);
  MustWrite(big, "small");
  EXPECT_EQ(ReadWholeFile(Gen(1)), std::string(20, 'L'));
  EXPECT_EQ(ReadWholeFile(Base()), "small");
}

TEST_F(FileRotatorTest, CreatesMissingFoldersAtConstruction) {
  const std::string base = dir_.Join("a/b/c/mirebeck.log");
  FileRotator r(base, 10, std::chrono::hours(1), clock_);
  EXPECT_TRUE(std::filesystem::is_directory(dir_.Join("a/b/c")));
  EXPECT_FALSE(std::filesystem::exists(base)) << "the file itself is opened lazily";
  MustWrite(r, "x");
  EXPECT_EQ(ReadWholeFile(base), "x");
}

TEST_F(FileRotatorTest, FailedRotationIsRetriedOnceTheFileSystemRecovers) {
  FileRotator r(Base(), 5, std::chrono::hours(1), clock_);
  MustWrite(r, "0123456789");
  // A non-empty folder as the oldest generation cannot be deleted.
  dir_.WriteFile("mirebeck.log.4/blocker", "");
  // Two tries show that a failed rotation leaves the rotator ready to try again. The check of .1
  // further down shows that neither try touched the old contents or let the lost record in.
  for (int i = 0; i < 2; ++i) {
    auto n = r.Write("lost");
    ASSERT_FALSE(n.ok());
    EXPECT_EQ(n.error().Message(), "remove " + Gen(4) + ": directory not empty");
  }
  std::filesystem::remove_all(Gen(4));
  MustWrite(r, "kept");
  EXPECT_EQ(ReadWholeFile(Gen(1)), "0123456789");
  EXPECT_EQ(ReadWholeFile(Base()), "kept");
}

TEST_F(FileRotatorTest, NewlyCreatedFileStartsEmpty) {
  FileRotator r(Base(), 10, std::chrono::hours(1), clock_);
  MustWrite(r, std::string(20, 'x'));
  ASSERT_TRUE(r.Close().ok());
  // The rotator last knew a file of 20 bytes. If it kept that size for the file it creates next,
  // the empty file would be rotated to .1.
  std::filesystem::remove(Base());
  MustWrite(r, "y");
  EXPECT_EQ(ReadWholeFile(Base()), "y");
  EXPECT_FALSE(std::filesystem::exists(Gen(1))) << "an empty new file must not be rotated away";
}

TEST_F(FileRotatorTest, CloseThenWriteAppendsAgain) {
  FileRotator r(Base(), 100, std::chrono::hours(1), clock_);
  MustWrite(r, "a");
  ASSERT_TRUE(r.Close().ok());
  // Closing again with nothing open must succeed as well.
  ASSERT_TRUE(r.Close().ok());
  MustWrite(r, "b");
  EXPECT_EQ(ReadWholeFile(Base()), "ab");
}

TEST_F(FileRotatorTest, UnusablePathFailsEveryWriteWithoutCrashing) {
  dir_.WriteFile("plain-file", "");
  // A regular file stands where a folder is needed, so the folders cannot be made. The constructor
  // has no result to report this with; the error comes out of each write.
  FileRotator r(dir_.Join("plain-file/sub/mirebeck.log"), 10, std::chrono::hours(1), clock_);
  for (int i = 0; i < 2; ++i) {
    auto n = r.Write("x");
    ASSERT_FALSE(n.ok());
    EXPECT_NE(n.error().Message().find("not a directory"), std::string::npos) << n.error().Message();
  }
}

// A disk that takes only the first part of a record (here: the file-size
// limit, which behaves like a full disk for this file): the part is cut off
// again, and once there is room the next record starts on a line of its own.
TEST_F(FileRotatorTest, RecordCutShortByAFullDiskIsRemovedWhole) {
  FileRotator r(Base(), 1 << 20, std::chrono::hours(1), clock_);
  MustWrite(r, "first record\n");
  struct sigaction ignore {
  }, old{};
  // Passing the file-size limit raises SIGXFSZ, whose default action ends the process. When it is
  // ignored, the write fails with an error instead.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old), 0);
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  rlimit small = before;
  // The first record takes 13 bytes, so 7 of the second still fit. Only the soft limit is lowered,
  // because a process may raise that again up to the hard limit without privileges.
  small.rlim_cur = 20;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto n = r.Write("second record, longer than the room left\n");
  // Limit and signal handling belong to the whole process, so they are restored before the result
  // is checked; a failing check would otherwise return with the small limit still in force.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &before), 0);
  ASSERT_EQ(::sigaction(SIGXFSZ, &old, nullptr), 0);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().Message(), "write " + Base() + ": file too large");
  EXPECT_EQ(ReadWholeFile(Base()), "first record\n");
  MustWrite(r, "third record\n");
  EXPECT_EQ(ReadWholeFile(Base()), "first record\nthird record\n");
}

}  // namespace
}  // namespace mirebeck::logger
