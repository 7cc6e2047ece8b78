// Scrape cost of the metrics library: gathering plus text encoding (and
// gzip) over many cached constant gauges with three labels each, and the heap
// a scrape allocates. Heap use is counted by replacing operator new/delete.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "prom/exposition.h"
#include "prom/registry.h"

namespace {

std::atomic<std::size_t> gAllocBytes{0};  // requested by operator new
std::atomic<std::size_t> gAllocCount{0};
std::atomic<std::int64_t> gLiveBytes{0};  // usable bytes of live blocks

void* countedNew(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  gAllocBytes.fetch_add(n, std::memory_order_relaxed);
  gAllocCount.fetch_add(1, std::memory_order_relaxed);
  gLiveBytes.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  return p;
}

void countedDelete(void* p) {
  if (p == nullptr) return;
  gLiveBytes.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}

}  // namespace

void* operator new(std::size_t n) {
  return countedNew(n);
}
void* operator new[](std::size_t n) {
  return countedNew(n);
}
void operator delete(void* p) noexcept {
  countedDelete(p);
}
void operator delete[](void* p) noexcept {
  countedDelete(p);
}
void operator delete(void* p, std::size_t) noexcept {
  countedDelete(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  countedDelete(p);
}

namespace {

using mirebeck::prom::DescPtr;
using mirebeck::prom::MetricPtr;
using mirebeck::prom::MetricSink;
using mirebeck::prom::MetricSource;

// A collector that resends metrics it built once, as the project's caching
// collectors do between refreshes.
class CachedCollector final : public MetricSource {
 public:
  explicit CachedCollector(std::vector<MetricPtr> metrics) : metrics_(std::move(metrics)) {}
  void Describe(mirebeck::prom::DescSink&) override {}
  void Collect(MetricSink& sink) override {
    for (const auto& m : *current_) sink.Send(m);
  }
  // A second, equal set of metric objects; Alternate() switches between the
  // two so that every scrape sees metrics it has not checked before.
  void MakeTwin(std::vector<MetricPtr> twin) { twin_ = std::move(twin); }
  void Alternate() { current_ = current_ == &metrics_ ? &twin_ : &metrics_; }

 private:
  std::vector<MetricPtr> metrics_;
  std::vector<MetricPtr> twin_;
  const std::vector<MetricPtr>* current_ = &metrics_;
};

constexpr int kFamilies = 10;

std::vector<DescPtr> makeDescs() {
  std::vector<DescPtr> descs;
  for (int f = 0; f < kFamilies; ++f) {
    descs.push_back(*mirebeck::prom::Desc::New("node_bench_device_bytes_" + std::to_string(f),
                                               "Bytes counted per device, mount point and mode.",
                                               {"device", "mountpoint", "mode"}));
  }
  return descs;
}

// n gauges over kFamilies families, three labels each. They are built (and
// so laid out in memory) and sent in one shuffled order, as a collector that
// keeps them in the order it read them would: sorting and encoding visit
// them in another.
std::vector<MetricPtr> makeMetrics(const std::vector<DescPtr>& descs, int n) {
  static const char* kModes[] = {"ro", "rw", "noexec"};
  std::vector<int> order(n);
  for (int i = 0; i < n; ++i) order[i] = i;
  std::mt19937 rng(42);
  std::shuffle(order.begin(), order.end(), rng);
  std::vector<MetricPtr> out;
  out.reserve(n);
  for (const int i : order) {
    const double value = i % 4 == 0 ? i : i * 1.37 + 0.5;
    out.push_back(
        *mirebeck::prom::NewConstMetric(descs[i % kFamilies], mirebeck::prom::ValueType::Gauge, value,
                                        {"sd" + std::to_string(i % 997), "/mnt/v" + std::to_string(i), kModes[i % 3]}));
  }
  return out;
}

struct Fixture {
  explicit Fixture(int n) : descs(makeDescs()) {
    collector = std::make_shared<CachedCollector>(makeMetrics(descs, n));
    (void)registry.Register(collector);
  }
  std::vector<DescPtr> descs;
  std::shared_ptr<CachedCollector> collector;
  mirebeck::prom::MetricsRegistry registry;
  mirebeck::prom::ExpositionCache cache;
};

void scrape(benchmark::State& state, bool gzip, bool fresh) {
  const int n = static_cast<int>(state.range(0));
  Fixture fx(n);
  if (fresh) fx.collector->MakeTwin(makeMetrics(fx.descs, n));
  const std::vector<std::string_view> encoding =
      gzip ? std::vector<std::string_view>{"gzip"} : std::vector<std::string_view>{};
  // One scrape to warm the registry's reuse of checked families and the
  // exposition cache.
  benchmark::DoNotOptimize(mirebeck::prom::ServeMetrics(fx.registry, fx.cache, "", encoding));
  std::size_t bytes = 0;
  std::size_t allocs = 0;
  std::size_t body = 0;
  for (auto _ : state) {
    if (fresh) {
      state.PauseTiming();
      fx.collector->Alternate();
      state.ResumeTiming();
    }
    const std::size_t b0 = gAllocBytes.load();
    const std::size_t c0 = gAllocCount.load();
    auto e = mirebeck::prom::ServeMetrics(fx.registry, fx.cache, "", encoding);
    bytes += gAllocBytes.load() - b0;
    allocs += gAllocCount.load() - c0;
    body = e.body.size();
    if (e.status != 200) state.SkipWithError("scrape failed");
    benchmark::DoNotOptimize(e);
  }
  const double iters = static_cast<double>(state.iterations());
  state.counters["alloc_bytes_per_scrape"] = static_cast<double>(bytes) / iters;
  state.counters["allocs_per_scrape"] = static_cast<double>(allocs) / iters;
  state.counters["alloc_bytes_per_sample"] = static_cast<double>(bytes) / iters / n;
  state.counters["body_bytes"] = static_cast<double>(body);
  // What the exposition cache holds after the last scrape, as counted
  // against its budget.
  state.counters["cache_bytes"] = static_cast<double>(fx.cache.GetUsage().bytes);
}

void BM_GatherText(benchmark::State& state) {
  scrape(state, false, false);
}
void BM_GatherTextGzip(benchmark::State& state) {
  scrape(state, true, false);
}
// Every scrape meets metric objects it has not seen: all rules are checked
// and every family is sorted again.
void BM_GatherTextFresh(benchmark::State& state) {
  scrape(state, false, true);
}
void BM_GatherTextGzipFresh(benchmark::State& state) {
  scrape(state, true, true);
}

// Heap held per cached sample: by the metric itself (beyond its label value
// strings) and by the registry's record of the last gathering.
void BM_HeapPerCachedSample(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  double metricBytes = 0;
  double labelBytes = 0;
  double registryBytes = 0;
  for (auto _ : state) {
    auto descs = makeDescs();
    // Label strings built alone, as the collector hands them over.
    const std::int64_t l0 = gLiveBytes.load();
    std::vector<std::vector<std::string>> labels;
    labels.reserve(n);
    const std::int64_t l1 = gLiveBytes.load();
    for (int i = 0; i < n; ++i) labels.push_back({"sd" + std::to_string(i % 997), "/mnt/v" + std::to_string(i), "rw"});
    const std::int64_t l2 = gLiveBytes.load();
    labels.clear();
    labels.shrink_to_fit();
    (void)l0;

    const std::int64_t m0 = gLiveBytes.load();
    std::vector<MetricPtr> metrics = makeMetrics(descs, n);
    const std::int64_t m1 = gLiveBytes.load();
    const auto vectorBytes = static_cast<std::int64_t>(malloc_usable_size(metrics.data()));

    auto collector = std::make_shared<CachedCollector>(std::move(metrics));
    mirebeck::prom::MetricsRegistry registry;
    (void)registry.Register(collector);
    const std::int64_t r0 = gLiveBytes.load();
    benchmark::DoNotOptimize(registry.GatherFamilies());
    const std::int64_t r1 = gLiveBytes.load();

    labelBytes = static_cast<double>(l2 - l1) / n;
    metricBytes = static_cast<double>(m1 - m0 - vectorBytes) / n - labelBytes;
    registryBytes = static_cast<double>(r1 - r0) / n;
  }
  state.counters["label_strings_bytes_per_sample"] = labelBytes;
  state.counters["metric_bytes_per_sample_beyond_labels"] = metricBytes;
  state.counters["registry_bytes_per_sample"] = registryBytes;
  state.counters["total_beyond_labels"] = metricBytes + registryBytes;
}

}  // namespace

// A small host's scrape: a few hundred samples.
BENCHMARK(BM_GatherText)->Arg(200)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_GatherTextGzip)->Arg(200)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_GatherTextFresh)->Arg(200)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_GatherText)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GatherTextGzip)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GatherTextFresh)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GatherTextGzipFresh)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HeapPerCachedSample)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);
