#include "prom/registry.h"

#include <algorithm>
#include <cmath>
#include <span>
#include <unordered_map>

#include <fmt/format.h>

#include "prom/format_float.h"
#include "utils/quote.h"
#include "utils/utf8.h"

namespace mirebeck::prom {

struct Registry::FamilyCache {
  std::unordered_map<std::string_view, std::shared_ptr<const GatheredFamily>> byName;
};

namespace {

constexpr std::uint32_t kNoGroup = UINT32_MAX;

struct Failure {
  std::uint32_t index;  // position of the failing metric in the order sent
  std::string message;
};

// Receives the metrics of one gathering and groups them by name as they
// arrive, while each metric is still in the cache from the collector's copy.
// Groups keep the order in which each name was first sent. Collectors send
// runs of metrics of one descriptor, and few descriptors, so the name is
// looked up only for a descriptor not seen before.
class GroupingSink final : public MetricSink {
 public:
  struct Group {
    std::string_view name;
    std::uint32_t start = 0;
    std::uint32_t count = 0;
  };

  explicit GroupingSink(std::size_t hint) {
    metrics.reserve(hint);
    groupOf.reserve(hint);
  }
  GroupingSink(const GroupingSink&) = delete;
  GroupingSink& operator=(const GroupingSink&) = delete;
  // Drops the references in order, a little ahead of the memory they touch.
  ~GroupingSink() override {
    constexpr std::size_t kAhead = 8;
    for (std::size_t i = 0; i < metrics.size(); ++i) {
      if (i + kAhead < metrics.size()) __builtin_prefetch(metrics[i + kAhead].get(), 1);
      metrics[i].reset();
    }
  }

  void Send(MetricPtr metric) override {
    const auto index = static_cast<std::uint32_t>(metrics.size());
    const Metric* m = metric.get();
    metrics.push_back(std::move(metric));
    if (m == nullptr || !m->GetDesc()) {
      failures.push_back({index, m == nullptr ? "collected a null metric" : "collected metric has no descriptor"});
      groupOf.push_back(kNoGroup);
      return;
    }
    const Desc* d = m->GetDesc().get();
    if (d != prevDesc_) {
      prevDesc_ = d;
      if (auto known = groupByDesc_.find(d); known != groupByDesc_.end()) {
        prevGroup_ = known->second;
      } else {
        auto [it, inserted] = groupByName_.try_emplace(d->FqName(), static_cast<std::uint32_t>(groups.size()));
        if (inserted) groups.push_back({d->FqName(), 0, 0});
        prevGroup_ = it->second;
        groupByDesc_.emplace(d, prevGroup_);
      }
    }
    groupOf.push_back(prevGroup_);
    ++groups[prevGroup_].count;
  }

  // The positions of the metrics of each group, group after group
  // (Group::start and Group::count index into it).
  std::vector<std::uint32_t> Order() {
    std::uint32_t next = 0;
    for (Group& g : groups) {
      g.start = next;
      next += g.count;
    }
    std::vector<std::uint32_t> order(next);
    std::vector<std::uint32_t> fill(groups.size());
    for (std::size_t i = 0; i < groupOf.size(); ++i) {
      if (groupOf[i] == kNoGroup) continue;
      order[groups[groupOf[i]].start + fill[groupOf[i]]++] = static_cast<std::uint32_t>(i);
    }
    return order;
  }

  std::vector<MetricPtr> metrics;
  std::vector<std::uint32_t> groupOf;
  std::vector<Group> groups;
  std::vector<Failure> failures;

 private:
  std::unordered_map<std::string_view, std::uint32_t> groupByName_;
  std::unordered_map<const Desc*, std::uint32_t> groupByDesc_;
  const Desc* prevDesc_ = nullptr;
  std::uint32_t prevGroup_ = 0;
};

std::string_view typeNoun(ValueType t) {
  switch (t) {
    case ValueType::Counter: return "a counter";
    case ValueType::Gauge: return "a gauge";
    case ValueType::Untyped: return "untyped";
    case ValueType::Summary: return "a summary";
    case ValueType::Histogram: return "a histogram";
  }
  return "untyped";
}

bool isDistributionType(ValueType t) {
  return t == ValueType::Summary || t == ValueType::Histogram;
}

void appendTextFloat(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "nan";
  } else if (std::isinf(v)) {
    out += v > 0 ? "inf" : "-inf";
  } else {
    out += FloatString(v);
  }
}

// The metric in the compact protocol-buffer text form, for messages:
// label:{name:"a" value:"b"} gauge:{value:1}
std::string metricText(const Metric& m) {
  const Desc& d = *m.GetDesc();
  std::string out;
  if (m.LabelValues().size() == d.VariableLabels().size()) {
    for (std::size_t k = 0; k < d.SortedLabels().size(); ++k) {
      out += "label:{name:";
      utils::AppendQuoted(out, d.LabelName(d.SortedLabels()[k]));
      out += " value:";
      utils::AppendQuoted(out, m.SortedLabelValue(k));
      out += "} ";
    }
  }
  const Distribution* dist = m.GetDistribution();
  switch (m.Type()) {
    case ValueType::Counter: out += "counter:{value:"; break;
    case ValueType::Gauge: out += "gauge:{value:"; break;
    case ValueType::Untyped: out += "untyped:{value:"; break;
    case ValueType::Summary: out += "summary:{"; break;
    case ValueType::Histogram: out += "histogram:{"; break;
  }
  if (!isDistributionType(m.Type())) {
    appendTextFloat(out, m.Value());
  } else if (dist != nullptr) {
    out += fmt::format("sample_count:{} sample_sum:", dist->count);
    appendTextFloat(out, dist->sum);
    for (const Quantile& q : dist->quantiles) {
      out += " quantile:{quantile:";
      appendTextFloat(out, q.quantile);
      out += " value:";
      appendTextFloat(out, q.value);
      out += "}";
    }
    for (const Bucket& b : dist->buckets) {
      out += fmt::format(" bucket:{{cumulative_count:{} upper_bound:", b.cumulativeCount);
      appendTextFloat(out, b.upperBound);
      out += "}";
    }
  }
  out += "}";
  return out;
}

// Label values compared position by position in label-name order; a metric
// with fewer labels sorts first.
int compareLabelValues(const Metric& a, const Metric& b) {
  const std::size_t na = a.GetDesc()->SortedLabels().size();
  const std::size_t nb = b.GetDesc()->SortedLabels().size();
  const std::size_t n = std::min(na, nb);
  for (std::size_t k = 0; k < n; ++k) {
    const int c = a.SortedLabelValue(k).compare(b.SortedLabelValue(k));
    if (c != 0) return c;
  }
  return na < nb ? -1 : (na > nb ? 1 : 0);
}

// An order-preserving digest of a metric's first two label values: each
// word holds the first 7 bytes of a value (zero-padded) and then its length
// capped at 8. Keys that differ order their metrics as compareLabelValues
// does; equal keys leave the order to it. The second word counts only when
// the first value fits the first word whole (length below 8), since only
// then are equal first words equal first values.
struct SortKey {
  std::uint64_t first = 0;
  std::uint64_t second = 0;
  friend bool operator==(const SortKey&, const SortKey&) = default;
  friend bool operator<(const SortKey& a, const SortKey& b) {
    return a.first != b.first ? a.first < b.first : a.second < b.second;
  }
};

std::uint64_t keyWord(std::string_view v) {
  std::uint64_t word = 0;
  for (std::size_t j = 0; j < 7; ++j) word = (word << 8) | (j < v.size() ? static_cast<unsigned char>(v[j]) : 0U);
  return (word << 8) | std::min<std::size_t>(v.size(), 8);
}

SortKey sortKey(const Metric& m) {
  SortKey key;
  const std::size_t labels = m.GetDesc()->SortedLabels().size();
  if (labels == 0) return key;
  const std::string_view v0 = m.SortedLabelValue(0);
  key.first = keyWord(v0);
  if (labels > 1 && v0.size() < 8) key.second = keyWord(m.SortedLabelValue(1));
  return key;
}

bool sameLabelNames(const Desc& a, const Desc& b) {
  if (&a == &b) return true;
  if (a.SortedLabels().size() != b.SortedLabels().size()) return false;
  for (std::size_t k = 0; k < a.SortedLabels().size(); ++k) {
    if (a.LabelName(a.SortedLabels()[k]) != b.LabelName(b.SortedLabels()[k])) return false;
  }
  return true;
}

struct Built {
  std::shared_ptr<const GatheredFamily> family;  // null when a rule failed
  bool created = false;                          // some metric defined the family's type
  ValueType type = ValueType::Untyped;
  std::uint32_t firstIndex = 0;
};

// Checks one family's metrics (in the order sent) and sorts them.
Built buildFamily(const std::vector<MetricPtr>& ms, std::span<const std::uint32_t> idx,
                  std::vector<Failure>& failures) {
  const std::size_t failuresBefore = failures.size();
  auto fail = [&](std::uint32_t i, std::string message) { failures.push_back({i, std::move(message)}); };

  Built built;
  std::string_view name;
  std::string_view help;
  struct Entry {
    SortKey key;
    const Metric* metric;
    std::uint32_t pos;  // position in `accepted`
  };
  std::vector<std::uint32_t> accepted;
  accepted.reserve(idx.size());
  constexpr std::size_t kAhead = 8;
  for (std::size_t j = 0; j < idx.size(); ++j) {
    if (j + kAhead < idx.size()) __builtin_prefetch(ms[idx[j + kAhead]].get());
    const std::uint32_t i = idx[j];
    const Metric& m = *ms[i];
    const Desc& d = *m.GetDesc();
    if (const Error* err = d.Invalid()) {
      fail(i, err->Message());
      continue;
    }
    if (m.LabelValues().size() != d.VariableLabels().size()) {
      fail(i, fmt::format("collected metric {} has {} label values but its descriptor has {} variable labels",
                          d.FqName(), m.LabelValues().size(), d.VariableLabels().size()));
      continue;
    }
    if (isDistributionType(m.Type()) != (m.GetDistribution() != nullptr)) {
      fail(i,
           fmt::format("collected metric {} {} does not carry the data of its value type", d.FqName(), metricText(m)));
      continue;
    }
    if (!built.created) {
      built.created = true;
      built.type = m.Type();
      built.firstIndex = i;
      name = d.FqName();
      help = d.Help();
    } else {
      if (d.Help() != help) {
        fail(i, fmt::format("collected metric {} {} has help {} but should have {}", d.FqName(), metricText(m),
                            utils::Quote(d.Help()), utils::Quote(help)));
        continue;
      }
      if (m.Type() != built.type) {
        fail(i, fmt::format("collected metric {} {} should be {}", d.FqName(), metricText(m), typeNoun(built.type)));
        continue;
      }
    }
    bool valuesOk = true;
    for (std::size_t k = 0; k < d.SortedLabels().size(); ++k) {
      if (!utils::IsValidUtf8(m.SortedLabelValue(k))) {
        fail(i, fmt::format("collected metric {} {{ {}}} has a label named {} whose value is not valid UTF-8",
                            utils::Quote(d.FqName()), metricText(m), utils::Quote(d.LabelName(d.SortedLabels()[k]))));
        valuesOk = false;
        break;
      }
    }
    if (!valuesOk) continue;
    accepted.push_back(i);
  }
  if (!built.created) return built;

  // Sort on the keys, then each run of equal keys on all values: the full
  // comparison, which chases pointers, only ever looks at a short run, and
  // that run stays in the cache while it is sorted and checked.
  std::vector<Entry> sorted(accepted.size());
  for (std::size_t p = 0; p < accepted.size(); ++p) {
    if (p + kAhead < accepted.size()) __builtin_prefetch(ms[accepted[p + kAhead]].get());
    const Metric* m = ms[accepted[p]].get();
    sorted[p] = {sortKey(*m), m, static_cast<std::uint32_t>(p)};
  }
  auto byKey = [](const Entry& a, const Entry& b) { return a.key < b.key; };
  auto byValues = [](const Entry& a, const Entry& b) { return compareLabelValues(*a.metric, *b.metric) < 0; };
  if (!std::is_sorted(sorted.begin(), sorted.end(), byKey)) std::stable_sort(sorted.begin(), sorted.end(), byKey);
  std::size_t prefetched = 0;
  for (std::size_t a = 0; a < sorted.size();) {
    std::size_t b = a + 1;
    while (b < sorted.size() && sorted[b].key == sorted[a].key) ++b;
    if (b - a == 1) {
      a = b;
      continue;
    }
    for (; prefetched < std::min(b + 2 * kAhead, sorted.size()); ++prefetched) {
      __builtin_prefetch(sorted[prefetched].metric);
    }
    if (b - a > 32) {
      std::stable_sort(sorted.begin() + a, sorted.begin() + b, byValues);
    } else {
      // Insertion sort: stable and without a temporary buffer.
      for (std::size_t i = a + 1; i < b; ++i) {
        for (std::size_t j = i; j > a && byValues(sorted[j], sorted[j - 1]); --j) std::swap(sorted[j], sorted[j - 1]);
      }
    }
    // Equal label values sit next to each other now, in the order sent; a
    // metric that repeats the label names of an earlier one with the same
    // values is a duplicate.
    for (std::size_t c = a; c < b;) {
      std::size_t d = c + 1;
      bool oneDesc = true;
      while (d < b && compareLabelValues(*sorted[c].metric, *sorted[d].metric) == 0) {
        oneDesc = oneDesc && sorted[d].metric->GetDesc() == sorted[c].metric->GetDesc();
        ++d;
      }
      for (std::size_t k = c + 1; k < d; ++k) {
        bool duplicate = oneDesc;
        for (std::size_t j = c; !duplicate && j < k; ++j) {
          duplicate = sameLabelNames(*sorted[j].metric->GetDesc(), *sorted[k].metric->GetDesc());
        }
        if (duplicate) {
          const Metric& m = *sorted[k].metric;
          fail(accepted[sorted[k].pos],
               fmt::format("collected metric {} {{ {}}} was collected before with the same name and label values",
                           utils::Quote(m.GetDesc()->FqName()), metricText(m)));
        }
      }
      c = d;
    }
    a = b;
  }
  if (failures.size() != failuresBefore) return built;

  auto family = std::make_shared<GatheredFamily>();
  family->name = name;
  family->help = help;
  family->type = built.type;
  family->emissionOrder.resize(sorted.size());
  for (std::size_t k = 0; k < sorted.size(); ++k) family->emissionOrder[sorted[k].pos] = static_cast<std::uint32_t>(k);
  // Taken in the order sent, which is closer to the order in memory.
  family->metrics.resize(sorted.size());
  for (std::size_t p = 0; p < accepted.size(); ++p) family->metrics[family->emissionOrder[p]] = ms[accepted[p]];
  built.family = std::move(family);
  return built;
}

// Whether the cached family holds exactly these metrics, sent in this order.
bool sameFamily(const GatheredFamily& cached, const std::vector<MetricPtr>& ms, std::span<const std::uint32_t> idx) {
  if (cached.emissionOrder.size() != idx.size()) return false;
  for (std::size_t j = 0; j < idx.size(); ++j) {
    if (cached.metrics[cached.emissionOrder[j]].get() != ms[idx[j]].get()) return false;
  }
  return true;
}

bool hasSuffix(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The summary/histogram series rule, against the families created earlier in
// this gathering.
std::optional<std::string> suffixCollision(std::string_view name, ValueType type,
                                           const std::unordered_map<std::string_view, ValueType>& created) {
  for (std::string_view suffix : {"_count", "_sum", "_bucket"}) {
    if (!hasSuffix(name, suffix)) continue;
    const std::string_view base = name.substr(0, name.size() - suffix.size());
    auto it = created.find(base);
    if (it == created.end()) continue;
    if (it->second == ValueType::Summary && suffix != "_bucket") {
      return fmt::format("collected metric named {} collides with previously collected summary named {}",
                         utils::Quote(name), utils::Quote(base));
    }
    if (it->second == ValueType::Histogram) {
      return fmt::format("collected metric named {} collides with previously collected histogram named {}",
                         utils::Quote(name), utils::Quote(base));
    }
  }
  if (isDistributionType(type)) {
    for (std::string_view suffix : {"_count", "_sum", "_bucket"}) {
      if (suffix == "_bucket" && type != ValueType::Histogram) continue;
      const std::string series = std::string(name) + std::string(suffix);
      if (created.contains(series)) {
        return fmt::format("collected histogram or summary named {} collides with previously collected metric named {}",
                           utils::Quote(name), utils::Quote(series));
      }
    }
  }
  return std::nullopt;
}

Error joinFailures(std::vector<Failure>& failures) {
  std::stable_sort(failures.begin(), failures.end(),
                   [](const Failure& a, const Failure& b) { return a.index < b.index; });
  if (failures.size() == 1) return Error::New(std::move(failures.front().message));
  std::string text = fmt::format("{} error(s) occurred:", failures.size());
  for (const Failure& f : failures) {
    text += "\n* ";
    text += f.message;
  }
  return Error::New(std::move(text));
}

std::string descId(const Desc& d) {
  std::string id = d.FqName();
  for (const LabelPair& p : d.ConstLabels()) {
    id.push_back('\xff');
    id += p.value;
  }
  return id;
}

}  // namespace

Registry::Registry() : cache_(std::make_shared<const FamilyCache>()) {}
Registry::~Registry() = default;

Status Registry::Register(std::shared_ptr<Collector> collector) {
  if (!collector) return Error::New("cannot register a null collector");
  VectorDescSink sink;
  collector->Describe(sink);

  std::lock_guard lock(mu_);
  for (const auto& c : collectors_) {
    if (c == collector) return Error::New("duplicate metrics collector registration attempted");
  }
  std::map<std::string, DescInfo> newByName;
  std::set<std::string> newIds;
  for (const DescPtr& d : sink.descs) {
    if (!d) return Error::New("collector described a null descriptor");
    if (const Error* err = d->Invalid()) return *err;
    std::string id = descId(*d);
    if (descIds_.contains(id) || newIds.contains(id)) {
      return Error::New(fmt::format(
          "descriptor {} already exists with the same fully-qualified name and const label values", d->String()));
    }
    DescInfo info{.help = d->Help(), .labelNames = {}};
    for (const LabelSlot& slot : d->SortedLabels()) info.labelNames.emplace_back(d->LabelName(slot));
    const DescInfo* known = nullptr;
    if (auto it = descsByName_.find(d->FqName()); it != descsByName_.end()) known = &it->second;
    if (auto it = newByName.find(d->FqName()); it != newByName.end()) known = &it->second;
    if (known != nullptr && (known->help != info.help || known->labelNames != info.labelNames)) {
      return Error::New(
          fmt::format("a previously registered descriptor with the same fully-qualified name as {} has different "
                      "label names or a different help string",
                      d->String()));
    }
    newIds.insert(std::move(id));
    newByName.emplace(d->FqName(), std::move(info));
  }
  descIds_.merge(newIds);
  descsByName_.merge(newByName);
  collectors_.push_back(std::move(collector));
  return Status::Ok();
}

Result<GatheredFamilies> Registry::GatherFamilies() {
  std::vector<std::shared_ptr<Collector>> collectors;
  std::shared_ptr<const FamilyCache> cache;
  {
    std::lock_guard lock(mu_);
    collectors = collectors_;
    cache = cache_;
  }
  GroupingSink sink(lastCount_.load(std::memory_order_relaxed));
  for (const auto& c : collectors) c->Collect(sink);
  const std::vector<MetricPtr>& ms = sink.metrics;
  lastCount_.store(ms.size(), std::memory_order_relaxed);
  std::vector<Failure>& failures = sink.failures;
  const std::vector<std::uint32_t> order = sink.Order();
  const auto& groups = sink.groups;

  auto nextCache = std::make_shared<FamilyCache>();
  nextCache->byName.reserve(groups.size());
  std::unordered_map<std::string_view, ValueType> created;
  created.reserve(groups.size());
  GatheredFamilies families;
  families.reserve(groups.size());
  for (const auto& g : groups) {
    const std::span<const std::uint32_t> idx(order.data() + g.start, g.count);
    Built built;
    if (auto it = cache->byName.find(g.name); it != cache->byName.end() && sameFamily(*it->second, ms, idx)) {
      built.family = it->second;
      built.created = true;
      built.type = it->second->type;
      built.firstIndex = idx.front();
    } else {
      built = buildFamily(ms, idx, failures);
    }
    if (!built.created) continue;
    if (auto collision = suffixCollision(g.name, built.type, created)) {
      failures.push_back({built.firstIndex, std::move(*collision)});
      continue;
    }
    created.emplace(g.name, built.type);
    if (!built.family) continue;
    nextCache->byName.emplace(built.family->name, built.family);
    families.push_back(std::move(built.family));
  }
  {
    std::lock_guard lock(mu_);
    cache_ = std::move(nextCache);
  }
  if (!failures.empty()) return joinFailures(failures);
  std::sort(families.begin(), families.end(), [](const auto& a, const auto& b) { return a->name < b->name; });
  return families;
}

Result<std::vector<MetricFamily>> Registry::Gather() {
  auto gathered = GatherFamilies();
  if (!gathered.ok()) return gathered.error();
  std::vector<MetricFamily> out;
  out.reserve(gathered->size());
  for (const auto& f : *gathered) {
    out.push_back({std::string(f->name), std::string(f->help), f->type, f->metrics});
  }
  return out;
}

}  // namespace mirebeck::prom
