// Scrape cost of the three kernel statistics collectors served from their
// caches: 50 sysctl entries and a statistics folder of 5 files x 64 CPUs x 20
// fields. After the first scrape the sysctl and statistics trees are removed,
// so a scrape that still publishes everything has read none of them; only the
// file-descriptor collector reads its one small file, as it does on every
// scrape.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "flags/values.h"
#include "logger/collector_log.h"
#include "metrics/filefd.h"
#include "metrics/lnstat.h"
#include "metrics/sysctl.h"
#include "prom/sink.h"

namespace {

using namespace mirebeck;
namespace fs = std::filesystem;

// Entries are spread over three shapes by i % 3, which gives 17 single numbers, 17 triples and 16
// texts.
constexpr int kSysctls = 50;
constexpr int kStatFiles = 5;
constexpr int kCPUs = 64;
constexpr int kFields = 20;

void writeFile(const fs::path& p, const std::string& content) {
  // Parent folders are created first, as an ofstream does not make them. The temporary stream is
  // destroyed at the end of its statement, so the file is flushed and closed on return.
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

// A sink that keeps nothing, so the measurement is the collectors'.
class CountingSink final : public prom::MetricSink {
 public:
  void Send(prom::MetricPtr) override { ++count; }
  std::size_t count = 0;
};

// The order in the constructor matters: files and flags first, then the collectors, then one
// scrape to fill the caches, and only then the removal of the trees.
struct Setup {
  Setup() {
    // mkdtemp writes the final name into this array, so it must be a writable copy and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/mirebeck-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    root = tmpl;
    const fs::path proc = root / "proc";
    writeFile(proc / "sys/fs/file-nr", "2048\t0\t9223372036854775807\n");

    flags::Values values;
    values.procfs = proc.string();
    for (int i = 0; i < kSysctls; ++i) {
      const std::string name = fmt::format("bench/entry{}", i);
      // Three kinds of entry: a single number, three numbers with a name given for each after the
      // colon, and a text listed under sysctlIncludeInfo. Entry 4 is a triple, as 4 % 3 is 1.
      switch (i % 3) {
        case 0:
          writeFile(proc / "sys" / name, fmt::format("{}\n", i * 1000));
          values.sysctlInclude.push_back(name);
          break;
        case 1:
          writeFile(proc / "sys" / name, "4096\t131072\t6291456\n");
          values.sysctlInclude.push_back(name + ":min,default,max");
          break;
        default:
          writeFile(proc / "sys" / name, fmt::format("word{} other\n", i));
          values.sysctlIncludeInfo.push_back(name);
          break;
      }
    }
    flags::Publish(values);

    for (int f = 0; f < kStatFiles; ++f) {
      std::string content;
      // Column names are separated by two spaces, the values below by one.
      for (int h = 0; h < kFields; ++h) content += fmt::format("{}field_{} ", h == 0 ? "" : " ", h);
      content += "\n";
      for (int cpu = 0; cpu < kCPUs; ++cpu) {
        // Values are eight hexadecimal digits, different for each CPU and field: CPU 1, field 2 is
        // 1002, written as 000003ea.
        for (int h = 0; h < kFields; ++h) content += fmt::format("{:08x} ", cpu * 1000 + h);
        content += "\n";
      }
      writeFile(proc / "net/stat" / fmt::format("cache_{}", f), content);
    }

    // Discards log text, so that no output is written during the measurement.
    auto quiet = [](std::string_view) {};
    filefd = std::make_shared<metrics::FileFDStatCollector>(
        std::make_shared<const logger::CollectorLog>(logger::CollectorLog::Level::Debug, quiet));
    lnstat =
        std::make_shared<metrics::LnstatCollector>(metrics::LnstatPaths{proc.string()}, utils::SystemClock(), quiet);
    sysctl = std::make_shared<metrics::SysctlCollector>(metrics::SysctlPaths{(proc / "sys").string()},
                                                        utils::SystemClock(), quiet);
    // The first scrape reads and builds everything; then the trees go away.
    CountingSink warm;
    Scrape(warm);
    expected = warm.count - 1;  // the first scrape also carried the sysctl refresh status
    // Only the bench entries go from the sys tree; sys/fs/file-nr has to stay for the
    // file-descriptor collector.
    fs::remove_all(proc / "sys/bench");
    fs::remove_all(proc / "net");
  }
  // Runs at process exit, since the one instance is a static. The error_code overload keeps a
  // failed removal from throwing out of the destructor.
  ~Setup() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  // Const although the collectors may change: constness of the shared_ptr members does not extend
  // to what they point to. This lets the benchmarks share a const Setup.
  void Scrape(prom::MetricSink& sink) const {
    filefd->Collect(sink);
    lnstat->Collect(sink);
    sysctl->Collect(sink);
  }

  fs::path root;
  std::shared_ptr<metrics::FileFDStatCollector> filefd;
  std::shared_ptr<metrics::LnstatCollector> lnstat;
  std::shared_ptr<metrics::SysctlCollector> sysctl;
  // Number of metrics a scrape served from the caches must send; BM_KernelCollectorsScrape
  // compares against it.
  std::size_t expected = 0;
};

// Built on the first call and then shared by all benchmarks here, so the files are written and the
// flags published once per process.
const Setup& setup() {
  static const Setup s;
  return s;
}

// Times all three collectors together. The sink is new in each iteration, so its count belongs to
// one scrape.
void BM_KernelCollectorsScrape(benchmark::State& state) {
  const Setup& s = setup();
  for (auto _ : state) {
    CountingSink sink;
    s.Scrape(sink);
    // The source trees are gone, so a collector that tried to read them again would change the
    // number of metrics. Stopping here keeps such a run from being reported as a cache timing.
    if (sink.count != s.expected) {
      state.SkipWithError("a scrape did not come from the caches");
      break;
    }
    benchmark::DoNotOptimize(sink.count);
  }
  state.counters["metrics"] = static_cast<double>(s.expected);
}
// Ten repetitions are run and only their aggregates, such as mean and deviation, are printed.
BENCHMARK(BM_KernelCollectorsScrape)->Unit(benchmark::kMicrosecond)->Repetitions(10)->ReportAggregatesOnly(true);

template <class Pick>
void scrapeOne(benchmark::State& state, Pick pick) {
  // Fetched before the loop, so building the files and caches is not timed. The static Setup also
  // keeps the raw pointers that pick returns alive.
  const Setup& s = setup();
  for (auto _ : state) {
    CountingSink sink;
    pick(s)->Collect(sink);
    benchmark::DoNotOptimize(sink.count);
  }
}

// Unlike the two below, this one includes a real file read in each iteration.
void BM_FileFDScrape(benchmark::State& state) {
  scrapeOne(state, [](const Setup& s) { return s.filefd.get(); });
}
void BM_LnstatScrape(benchmark::State& state) {
  scrapeOne(state, [](const Setup& s) { return s.lnstat.get(); });
}
// Covers all 50 entries of the three shapes, without the other collectors' share.
void BM_SysctlScrape(benchmark::State& state) {
  scrapeOne(state, [](const Setup& s) { return s.sysctl.get(); });
}
BENCHMARK(BM_FileFDScrape)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_LnstatScrape)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_SysctlScrape)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
