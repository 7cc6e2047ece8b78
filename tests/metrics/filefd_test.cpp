/*
 * Runs the file descriptor collector on fixture, temporary and host versions of sys/fs/file-nr and
 * checks the metrics, error texts and log lines that result. The file is chosen by publishing a
 * procfs root in the process-wide flags before collecting; the fixture resets those flags on both
 * sides of each test so that a root does not leak into the next. A successful Collect yields the
 * two gauges followed by duration and success, a failed one only the last two and a logged error.
 * Some tests call the parser or CollectMetrics directly to see the error itself.
 */
#include "metrics/filefd.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "flags/values.h"
#include "metric_render.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace mirebeck::metrics {
namespace {

using testing::LogCapture;
using testing::Render;
using testing::TempDir;

class FileFDTest : public ::testing::Test {
 protected:
  void SetUp() override { flags::ResetForTesting(); }
  void TearDown() override { flags::ResetForTesting(); }

  void UseProcRoot(const std::string& root) {
    // Starts from a fresh Values, so flags other than procfs are published with their defaults.
    flags::Values v;
    v.procfs = root;
    flags::Publish(v);
  }
  FileFDStatCollector Make() {
    // The level has to be Debug because the record of a successful run is logged at that level and
    // is checked below.
    return FileFDStatCollector(
        std::make_shared<const logger::CollectorLog>(logger::CollectorLog::Level::Debug, log.Writer()));
  }

  LogCapture log;
};

TEST_F(FileFDTest, CollectsTheFixtureFileInOrder) {
  UseProcRoot(std::string(MIREBECK_FIXTURES) + "/filefd/proc");
  auto c = Make();
  prom::VectorMetricSink sink;
  c.Collect(sink);

  ASSERT_EQ(sink.metrics.size(), 4u);
  EXPECT_EQ(Render(sink.metrics[0]), "node_filefd_allocated{} 1024");
  EXPECT_EQ(sink.metrics[0]->GetDesc()->Help(), "Number of allocated file descriptors");
  EXPECT_EQ(sink.metrics[1]->GetDesc()->FqName(), "node_filefd_maximum");
  EXPECT_EQ(sink.metrics[1]->GetDesc()->Help(), "Maximum number of file descriptors");
  // A double cannot hold 2^63 - 1 and rounds it to 2^63, so the expected number goes through the
  // same conversion.
  EXPECT_EQ(sink.metrics[1]->Value(), static_cast<double>(9223372036854775807ULL));
  EXPECT_EQ(sink.metrics[2]->GetDesc()->FqName(), "node_scrape_collector_duration_seconds");
  EXPECT_EQ(sink.metrics[2]->GetDesc()->Help(), "filefd_pelloc: Duration of a collector scrape operation");
  EXPECT_EQ(sink.metrics[2]->LabelValues(), std::vector<std::string>{"filefd"});
  EXPECT_GE(sink.metrics[2]->Value(), 0.0);
  EXPECT_EQ(Render(sink.metrics[3]), "node_scrape_collector_success{collector=\"filefd\"} 1");
  EXPECT_EQ(sink.metrics[3]->GetDesc()->Help(), "filefd_pelloc: Indicates successful collector execution");
  for (const auto& m : sink.metrics) EXPECT_EQ(m->Type(), prom::ValueType::Gauge);

  EXPECT_EQ(c.LastStats().Allocated, 1024u);
  EXPECT_EQ(log.Count("level=DEBUG msg=\"Collector executed successfully\" collector=filefd"), 1u) << log.Dump();
}

TEST_F(FileFDTest, BadFilesFailWithTheirChainedError) {
  TempDir dir;
  UseProcRoot(dir.Path());
  const std::string path = dir.Path() + "/sys/fs/file-nr";
  const std::string prefix = "statistics retrieval failure: cannot parse file descriptor stats: ";
  // `error` is only the tail of the message; the prefix shared by all cases is added when the log
  // body is built.
  struct Case {
    const char* content;
    std::string error;
  };
  // Fields are split at tabs alone, so the line with spaces counts as one field and "1 0" stays
  // whole as the third. Allocated is converted before maximum, so the case with "abc" and "zz"
  // reports "abc". The last number is 2^64, one more than 64 unsigned bits can hold.
  const std::vector<Case> cases = {
      {"1024\t0\n", "unexpected data format in \"" + path + "\""},
      {"1024 0 9223372036854775807\n", "unexpected data format in \"" + path + "\""},
      {"", "unexpected data format in \"" + path + "\""},
      {"-1\t0\t10\n", "conversion error for allocated: parsing \"-1\": invalid syntax"},
      {"abc\t0\tzz\n", "conversion error for allocated: parsing \"abc\": invalid syntax"},
      {"+1\t0\t10\n", "conversion error for allocated: parsing \"+1\": invalid syntax"},
      {"1\t0\t1 0\n", "conversion error for maximum: parsing \"1 0\": invalid syntax"},
      {"1\t0\t18446744073709551616\n",
       "conversion error for maximum: parsing \"18446744073709551616\": value out of range"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.content);
    dir.WriteFile("sys/fs/file-nr", tc.content);
    // Cleared for each case, so the check for exactly one line also catches an unexpected second
    // record.
    log.Clear();
    auto c = Make();
    prom::VectorMetricSink sink;
    c.Collect(sink);
    ASSERT_EQ(sink.metrics.size(), 2u);
    EXPECT_EQ(sink.metrics[0]->GetDesc()->FqName(), "node_scrape_collector_duration_seconds");
    EXPECT_EQ(Render(sink.metrics[1]), "node_scrape_collector_success{collector=\"filefd\"} 0");
    const auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u);
    const std::string body =
        logger::CollectorLog::FormatBody(logger::CollectorLog::Level::Error, "Collector execution failed",
                                         {{"collector", "filefd"}, {"error", prefix + tc.error}});
    EXPECT_NE(lines[0].find(body), std::string::npos) << lines[0];
  }
}

TEST_F(FileFDTest, AcceptsSurroundingBlanksAndExtraFields) {
  TempDir dir;
  UseProcRoot(dir.Path());
  // After trimming, splitting at tabs gives "7", "", "9" and "12". The empty second field is not
  // converted, the third is the maximum, and the rest is ignored.
  dir.WriteFile("sys/fs/file-nr", "  7\t\t9\t12\n\n");
  auto c = Make();
  auto stats = c.parseFileFDStatistics(dir.Path() + "/sys/fs/file-nr");
  ASSERT_TRUE(stats.ok()) << stats.error().Message();
  EXPECT_EQ(stats->Allocated, 7u);
  EXPECT_EQ(stats->Maximum, 9u);
}

TEST_F(FileFDTest, MissingOrSpecialFilesFailWithoutBlocking) {
  TempDir dir;
  UseProcRoot(dir.Path());
  const std::string path = dir.Path() + "/sys/fs/file-nr";
  auto c = Make();
  prom::VectorMetricSink sink;
  EXPECT_EQ(
      c.CollectMetrics(sink).error().Message(),
      "statistics retrieval failure: cannot parse file descriptor stats: open " + path + ": no such file or directory");

  // Written only to bring the sys/fs directory into being, since mkfifo does not create parent
  // directories.
  dir.WriteFile("sys/fs/placeholder", "");
  // Opening a FIFO for reading normally blocks until a writer appears, so a collector that did so
  // would hang here and not return an error.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_EQ(c.CollectMetrics(sink).error().Message(),
            "statistics retrieval failure: cannot parse file descriptor stats: open " + path + ": not a regular file");
  // Both failed calls used this sink, so it also shows that nothing is emitted before the
  // statistics are known to be good.
  EXPECT_TRUE(sink.metrics.empty());
}

TEST_F(FileFDTest, ReadsTheHostFileUnderTheDefaultRootBeforeFlagsAreParsed) {
  if (::access("/proc/sys/fs/file-nr", R_OK) != 0) GTEST_SKIP() << "no /proc/sys/fs/file-nr";
  // No root has been published since SetUp reset the flags, so the collector falls back to the
  // default one.
  auto c = Make();
  prom::VectorMetricSink sink;
  c.Collect(sink);
  ASSERT_EQ(sink.metrics.size(), 4u) << log.Dump();
  EXPECT_GT(sink.metrics[0]->Value(), 0.0);
  EXPECT_GT(sink.metrics[1]->Value(), 0.0);
}

TEST_F(FileFDTest, DescribeSendsTheTwoGauges) {
  auto c = Make();
  prom::VectorDescSink sink;
  c.Describe(sink);
  // Two and not four: the duration and success metrics that Collect adds are not described here.
  ASSERT_EQ(sink.descs.size(), 2u);
  EXPECT_EQ(sink.descs[0]->FqName(), "node_filefd_allocated");
  EXPECT_EQ(sink.descs[1]->FqName(), "node_filefd_maximum");
  EXPECT_TRUE(sink.descs[0]->VariableLabels().empty());
}

TEST_F(FileFDTest, ConcurrentScrapesEachEmitTheirOwnPair) {
  UseProcRoot(std::string(MIREBECK_FIXTURES) + "/filefd/proc");
  auto c = Make();
  std::vector<std::thread> threads;
  // Sized before the threads start, because each keeps a reference to its element and growth would
  // move them. The collector is shared but each sink has one writer, giving 50 scrapes of 4
  // metrics, or 200.
  std::vector<prom::VectorMetricSink> sinks(4);
  for (auto& sink : sinks) {
    threads.emplace_back([&c, &sink] {
      for (int i = 0; i < 50; ++i) c.Collect(sink);
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& sink : sinks) {
    ASSERT_EQ(sink.metrics.size(), 200u);
    EXPECT_EQ(Render(sink.metrics[0]), "node_filefd_allocated{} 1024");
  }
}

}  // namespace
}  // namespace mirebeck::metrics
