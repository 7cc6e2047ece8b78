// Text-file cache memory with many small files: the process's resident size
// with an empty folder, with 10,000 one-line files cached (after the first
// refresh and after several more), and after the files are deleted and the
// next refresh ran. Each refresh is followed by two scrapes through the
// metrics registry, as a scrape that finds the cache due runs them, so the
// registry's record of the last gathering and the kept answer text count
// too. An executable of its own, so that no other benchmark's memory is in
// its figures.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "exporter/registry.h"
#include "flags/values.h"
#include "metrics/textfile.h"
#include "prom/exposition.h"
#include "prom/registry.h"

namespace mirebeck {
namespace {

constexpr int kFiles = 10000;
constexpr int kRefreshesWithFiles = 4;

double residentMiB() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) std::abort();
  long size = 0, resident = 0;
  if (std::fscanf(f, "%ld %ld", &size, &resident) != 2) std::abort();
  std::fclose(f);
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

double heapMiB() {
  const struct mallinfo2 mi = mallinfo2();
  return static_cast<double>(mi.uordblks + mi.hblkhd) / (1024.0 * 1024.0);
}

// One line of about 30 bytes per file.
void writeFiles(const std::string& dir) {
  for (int i = 0; i < kFiles; ++i) {
    const std::string content = fmt::format("textfile_sample{{n=\"{:05}\"}} {}\n", i, i);
    const std::string path = fmt::format("{}/f{:05}.prom", dir, i);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) std::abort();
    ::close(fd);
  }
}

void deleteFiles(const std::string& dir) {
  for (int i = 0; i < kFiles; ++i) std::filesystem::remove(fmt::format("{}/f{:05}.prom", dir, i));
}

void BM_TextfileManySmallFilesMemory(benchmark::State& state) {
  std::string tmpl = "/tmp/mirebeck-bench-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  const std::string dir = tmpl;
  flags::Values values;
  values.textfileDirectories = {dir};
  flags::Publish(std::move(values));

  auto collector = *metrics::NewTextFileCollector({.logWriter = [](std::string_view) {}});
  auto registry = std::make_shared<exporter::Registry>();
  registry->Register(collector);
  prom::MetricsRegistry promReg;
  prom::ExpositionCache cache;
  if (!promReg.Register(registry).ok()) state.SkipWithError("register failed");

  std::size_t body = 0;
  auto refreshAndScrape = [&] {
    if (!collector->RefreshNow().ok()) state.SkipWithError("refresh failed");
    for (int i = 0; i < 2; ++i) {
      prom::Exposition answer = prom::ServeMetrics(promReg, cache, "", {});
      if (answer.status != 200) state.SkipWithError("scrape failed");
      body = answer.body.size();
    }
  };

  for (auto _ : state) {
    refreshAndScrape();
    const double empty = residentMiB();
    const double emptyHeap = heapMiB();

    writeFiles(dir);
    refreshAndScrape();
    const double first = residentMiB();
    const double firstHeap = heapMiB();
    const std::size_t filesBody = body;
    double peak = first;
    for (int r = 1; r < kRefreshesWithFiles; ++r) {
      refreshAndScrape();
      peak = std::max(peak, residentMiB());
    }
    const double last = residentMiB();

    deleteFiles(dir);
    refreshAndScrape();
    const double deleted = residentMiB();
    const double deletedHeap = heapMiB();

    state.counters["rss_empty_MiB"] = empty;
    state.counters["rss_files_first_MiB"] = first;
    state.counters["rss_files_last_MiB"] = last;
    state.counters["rss_files_peak_MiB"] = peak;
    state.counters["rss_deleted_MiB"] = deleted;
    state.counters["files_above_empty_MiB"] = first - empty;
    state.counters["deleted_above_empty_MiB"] = deleted - empty;
    state.counters["heap_empty_MiB"] = emptyHeap;
    state.counters["heap_files_MiB"] = firstHeap;
    state.counters["heap_deleted_MiB"] = deletedHeap;
    state.counters["body_bytes"] = static_cast<double>(filesBody);
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_TextfileManySmallFilesMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace mirebeck
