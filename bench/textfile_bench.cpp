// Text-file collector: a full refresh of 100,000 lines (50 files of 2,000
// lines, three labels each), a scrape of them from the cache (gather and
// text encoding), and the heap the cache holds per sample.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>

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

constexpr int kFiles = 50;
constexpr int kLinesPerFile = 2000;

// The files, written once per process under /tmp.
class Corpus {
 public:
  Corpus() {
    std::string tmpl = "/tmp/mirebeck-bench-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir_ = tmpl;
    for (int f = 0; f < kFiles; ++f) {
      std::string content = "# HELP app_requests Requests served.\n# TYPE app_requests counter\n";
      for (int l = 0; l < kLinesPerFile; ++l) {
        content += fmt::format("app_requests{{method=\"{}\",code=\"{}\",handler=\"/api/v1/item{}\"}} {}\n",
                               l % 2 ? "GET" : "POST", 200 + l % 5, l, l * 7 + f);
      }
      std::FILE* out = std::fopen(fmt::format("{}/file_{:02}.prom", dir_, f).c_str(), "w");
      if (out == nullptr) std::abort();
      std::fwrite(content.data(), 1, content.size(), out);
      std::fclose(out);
    }
    flags::Values values;
    values.textfileDirectories = {dir_};
    flags::Publish(std::move(values));
  }
  ~Corpus() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

 private:
  std::string dir_;
};

const Corpus& corpus() {
  static const Corpus c;
  return c;
}

std::shared_ptr<metrics::TextfileCollector> newCollector() {
  (void)corpus();
  return *metrics::NewTextFileCollector({.logWriter = [](std::string_view) {}});
}

void BM_TextfileRefresh(benchmark::State& state) {
  auto collector = newCollector();
  for (auto _ : state) {
    if (!collector->RefreshNow().ok()) state.SkipWithError("refresh failed");
  }
  state.SetItemsProcessed(state.iterations() * kFiles * kLinesPerFile);
}
BENCHMARK(BM_TextfileRefresh)->Unit(benchmark::kMillisecond)->MinTime(3);

void BM_TextfileScrapeFromCache(benchmark::State& state) {
  auto collector = newCollector();
  if (!collector->RefreshNow().ok()) state.SkipWithError("refresh failed");
  auto registry = std::make_shared<exporter::Registry>();
  registry->Register(collector);
  prom::MetricsRegistry promReg;
  prom::ExpositionCache cache;
  if (!promReg.Register(registry).ok()) state.SkipWithError("register failed");
  std::size_t bytes = 0;
  for (auto _ : state) {
    prom::Exposition answer = prom::ServeMetrics(promReg, cache, "", {});
    if (answer.status != 200) state.SkipWithError("scrape failed");
    bytes = answer.body.size();
    benchmark::DoNotOptimize(answer);
  }
  state.counters["body_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_TextfileScrapeFromCache)->Unit(benchmark::kMillisecond)->MinTime(3);

// Heap in use, allocator chunk headers included.
long long heapInUse() {
  return static_cast<long long>(mallinfo2().uordblks + mallinfo2().hblkhd);
}

void BM_TextfileCacheMemory(benchmark::State& state) {
  (void)corpus();
  double perSample = 0, labelTexts = 0;
  for (auto _ : state) {
    auto collector = newCollector();
    const long long before = heapInUse();
    if (!collector->RefreshNow().ok()) state.SkipWithError("refresh failed");
    const long long held = heapInUse() - before;

    prom::VectorMetricSink sink;
    (void)collector->Update(sink);
    std::size_t samples = 0, texts = 0;
    for (const auto& m : sink.metrics) {
      if (m->GetDesc()->FqName() != "app_requests") continue;
      ++samples;
      const prom::Desc& d = *m->GetDesc();
      // The sample's own label texts; the path is held once per file and
      // the descriptor is shared by the lines of one name and label set.
      for (std::size_t k = 0; k < d.SortedLabels().size(); ++k) {
        if (d.LabelName(d.SortedLabels()[k]) != "file") texts += m->SortedLabelValue(k).size();
      }
    }
    perSample = static_cast<double>(held) / static_cast<double>(samples);
    labelTexts = static_cast<double>(texts) / static_cast<double>(samples);
  }
  // Whole heap held by the cache per sample; the part that is the sample's
  // own label text; what is left: the metric, its label views and the
  // cache's bookkeeping.
  state.counters["heap_per_sample"] = perSample;
  state.counters["label_texts"] = labelTexts;
  state.counters["beyond_texts"] = perSample - labelTexts;
}
BENCHMARK(BM_TextfileCacheMemory)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace mirebeck
