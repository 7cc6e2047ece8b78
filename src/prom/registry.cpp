#include "prom/registry.h"

#include <algorithm>
#include <span>
#include <unordered_map>

#include <fmt/format.h>

#include "prom/gather_errors.h"
#include "utils/quote.h"
#include "utils/utf8.h"

namespace mirebeck::prom {

FamilyId NewFamilyId() {
  // 64 bits never run out: a new family every nanosecond would take
  // centuries to use them up.
  static std::atomic<std::uint64_t> next{1};
  return FamilyId{next.fetch_add(1, std::memory_order_relaxed)};
}

// The families of the latest gathering, sorted by name, for the next one to
// reuse. Holding them keeps their metrics alive.
struct MetricsRegistry::FamilyCache {
  GatheredFamilies families;

  // The family of that name if it holds exactly the metrics at these
  // positions of `ms`, sent in this order; null otherwise. Addresses can be
  // compared: the family keeps its metrics alive, so no other metric can
  // sit at the address of one of them.
  std::shared_ptr<const GatheredFamily> Reusable(std::string_view name, const std::vector<const ConstMetric*>& ms,
                                                 std::span<const std::uint32_t> idx) const {
    auto it = std::lower_bound(
        families.begin(), families.end(), name,
        [](const std::shared_ptr<const GatheredFamily>& f, std::string_view n) { return f->name < n; });
    if (it == families.end() || (*it)->name != name) return nullptr;
    const GatheredFamily& known = **it;
    if (known.emissionOrder.size() != idx.size()) return nullptr;
    for (std::size_t j = 0; j < idx.size(); ++j) {
      if (known.metrics[known.emissionOrder[j]].get() != ms[idx[j]]) return nullptr;
    }
    return *it;
  }
};

namespace {

constexpr std::uint32_t kNoGroup = UINT32_MAX;

struct Failure {
  std::uint32_t index;  // position of the failing metric in the order sent
  std::string message;
};

// Open addressing with linear probing over a power-of-two table: the maps a
// gathering fills once and throws away, without an allocation per entry.

// A table at most half full for the expected number of entries.
std::size_t tableCapacity(std::size_t expected) {
  std::size_t cap = 16;
  while (cap < 2 * expected) cap *= 2;
  return cap;
}

class DescGroupMap {
 public:
  void Reset(std::size_t expected) {
    slots_.assign(tableCapacity(expected), Slot{});
    size_ = 0;
  }
  const std::uint32_t* Find(const Desc* key) const {
    for (std::size_t i = hash(key);; i = (i + 1) & mask()) {
      if (slots_[i].key == key) return &slots_[i].value;
      if (slots_[i].key == nullptr) return nullptr;
    }
  }
  void Insert(const Desc* key, std::uint32_t value) {
    if (2 * (size_ + 1) > slots_.size()) grow();
    place(key, value);
  }
  std::size_t Size() const { return size_; }
  std::size_t Bytes() const { return slots_.capacity() * sizeof(Slot); }

 private:
  struct Slot {
    const Desc* key = nullptr;
    std::uint32_t value = 0;
  };
  std::size_t mask() const { return slots_.size() - 1; }
  std::size_t hash(const Desc* key) const {
    return static_cast<std::size_t>((reinterpret_cast<std::uintptr_t>(key) >> 4) * 0x9E3779B97F4A7C15ULL) & mask();
  }
  void place(const Desc* key, std::uint32_t value) {
    std::size_t i = hash(key);
    while (slots_[i].key != nullptr) i = (i + 1) & mask();
    slots_[i] = {key, value};
    ++size_;
  }
  void grow() {
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    size_ = 0;
    for (const Slot& s : old) {
      if (s.key != nullptr) place(s.key, s.value);
    }
  }
  std::vector<Slot> slots_ = std::vector<Slot>(16);
  std::size_t size_ = 0;
};

class NameGroupMap {
 public:
  void Reset(std::size_t expected) {
    slots_.assign(tableCapacity(expected), Slot{});
    size_ = 0;
  }
  // The value stored under name, or `value` after storing it there.
  std::pair<std::uint32_t, bool> FindOrInsert(std::string_view name, std::size_t hash, std::uint32_t value) {
    for (std::size_t i = hash & mask();; i = (i + 1) & mask()) {
      Slot& s = slots_[i];
      if (!s.used) {
        if (2 * (size_ + 1) > slots_.size()) {
          grow();
          return FindOrInsert(name, hash, value);
        }
        s = {name, hash, value, true};
        ++size_;
        return {value, true};
      }
      if (s.hash == hash && s.name == name) return {s.value, false};
    }
  }
  std::size_t Bytes() const { return slots_.capacity() * sizeof(Slot); }

 private:
  struct Slot {
    std::string_view name;
    std::size_t hash = 0;
    std::uint32_t value = 0;
    bool used = false;
  };
  std::size_t mask() const { return slots_.size() - 1; }
  void grow() {
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    size_ = 0;
    for (const Slot& s : old) {
      if (s.used) (void)FindOrInsert(s.name, s.hash, s.value);
    }
  }
  std::vector<Slot> slots_ = std::vector<Slot>(16);
  std::size_t size_ = 0;
};

// Everything one gathering needs besides its result. A thread keeps its
// scratch between gatherings while it stays small, so that the scrapes of a
// small host allocate almost nothing for the gathering itself.
struct GatherScratch {
  struct Group {
    std::string_view name;
    std::uint32_t start = 0;
    std::uint32_t count = 0;
  };

  std::vector<const ConstMetric*> metrics;
  std::vector<std::uint32_t> ownerOf;  // index into owners, per metric
  std::vector<std::shared_ptr<const void>> owners;
  std::vector<std::uint32_t> groupOf;
  std::vector<Group> groups;
  std::vector<Failure> failures;
  std::vector<std::uint32_t> order;
  std::vector<std::uint32_t> fill;
  std::vector<std::uint32_t> accepted;
  std::vector<std::uint32_t> familyOwners;
  // A metric of each descriptor of one family that holds a non-classic
  // label name, and those descriptors.
  std::vector<const ConstMetric*> escapedLabels;
  DescGroupMap escapedLabelDescs;
  DescGroupMap byDesc;
  NameGroupMap byName;

  void Clear() {
    metrics.clear();
    ownerOf.clear();
    owners.clear();
    groupOf.clear();
    groups.clear();
    failures.clear();
    order.clear();
    fill.clear();
    accepted.clear();
    familyOwners.clear();
    escapedLabels.clear();
  }
  std::size_t Bytes() const {
    return metrics.capacity() * sizeof(const ConstMetric*) + ownerOf.capacity() * 4 +
           owners.capacity() * sizeof(std::shared_ptr<const void>) + groupOf.capacity() * 4 +
           groups.capacity() * sizeof(Group) + order.capacity() * 4 + fill.capacity() * 4 + accepted.capacity() * 4 +
           familyOwners.capacity() * 4 + escapedLabels.capacity() * sizeof(const ConstMetric*) +
           escapedLabelDescs.Bytes() + byDesc.Bytes() + byName.Bytes();
  }
};

// Scratch kept by a thread between gatherings only up to this size.
constexpr std::size_t kKeptScratchBytes = 256 * 1024;

std::unique_ptr<GatherScratch>& keptScratch() {
  thread_local std::unique_ptr<GatherScratch> kept;
  return kept;
}

std::unique_ptr<GatherScratch> takeScratch() {
  std::unique_ptr<GatherScratch> s = std::move(keptScratch());
  return s ? std::move(s) : std::make_unique<GatherScratch>();
}

void returnScratch(std::unique_ptr<GatherScratch> s) {
  s->Clear();
  if (s->Bytes() <= kKeptScratchBytes) keptScratch() = std::move(s);
}

// Receives the metrics of one gathering and groups them by name as they
// arrive, while each metric is still in the cache from the collector's copy.
// Groups keep the order in which each name was first sent. Collectors send
// runs of metrics of one descriptor, or of descriptors of one name, so a
// descriptor is looked up only when the name changes.
class GroupingSink final : public MetricSink {
 public:
  GroupingSink(GatherScratch& s, std::size_t metricsHint, std::size_t descsHint) : s_(s) {
    s_.metrics.reserve(metricsHint);
    s_.ownerOf.reserve(metricsHint);
    s_.groupOf.reserve(metricsHint);
    s_.byDesc.Reset(descsHint);
    s_.byName.Reset(std::min<std::size_t>(descsHint, 1024));
  }

  void Send(MetricPtr metric) override {
    const ConstMetric* m = metric.get();
    const auto owner = static_cast<std::uint32_t>(s_.owners.size());
    s_.owners.push_back(std::move(metric));
    add(m, owner);
  }

  void SendBlock(const std::shared_ptr<const void>& owner, std::span<const ConstMetric> metrics) override {
    if (metrics.empty()) return;
    const auto index = static_cast<std::uint32_t>(s_.owners.size());
    s_.owners.push_back(owner);
    for (const ConstMetric& m : metrics) add(&m, index);
  }

  void SendList(const std::shared_ptr<const void>& owner, std::span<const MetricPtr> metrics) override {
    if (metrics.empty()) return;
    const auto index = static_cast<std::uint32_t>(s_.owners.size());
    s_.owners.push_back(owner);
    for (const MetricPtr& m : metrics) add(m.get(), index);
  }

  // Fills s_.order with the positions of the metrics of each group, group
  // after group (Group::start and Group::count index into it).
  void Order() {
    std::uint32_t next = 0;
    for (GatherScratch::Group& g : s_.groups) {
      g.start = next;
      next += g.count;
    }
    s_.order.resize(next);
    s_.fill.assign(s_.groups.size(), 0);
    for (std::size_t i = 0; i < s_.groupOf.size(); ++i) {
      const std::uint32_t g = s_.groupOf[i];
      if (g == kNoGroup) continue;
      s_.order[s_.groups[g].start + s_.fill[g]++] = static_cast<std::uint32_t>(i);
    }
  }

 private:
  void add(const ConstMetric* m, std::uint32_t owner) {
    const auto index = static_cast<std::uint32_t>(s_.metrics.size());
    s_.metrics.push_back(m);
    s_.ownerOf.push_back(owner);
    if (m == nullptr || !m->GetDesc()) {
      s_.failures.push_back({index, m == nullptr ? "collected a null metric" : "collected metric has no descriptor"});
      s_.groupOf.push_back(kNoGroup);
      return;
    }
    const Desc* d = m->GetDesc().get();
    if (d != prevDesc_) {
      prevDesc_ = d;
      if (prevGroup_ == kNoGroup || s_.groups[prevGroup_].name != d->FqName()) {
        if (const std::uint32_t* known = s_.byDesc.Find(d)) {
          prevGroup_ = *known;
        } else {
          const auto [group, inserted] =
              s_.byName.FindOrInsert(d->FqName(), d->NameHash(), static_cast<std::uint32_t>(s_.groups.size()));
          if (inserted) s_.groups.push_back({d->FqName(), 0, 0});
          prevGroup_ = group;
          s_.byDesc.Insert(d, group);
        }
      }
    }
    s_.groupOf.push_back(prevGroup_);
    ++s_.groups[prevGroup_].count;
  }

  GatherScratch& s_;
  const Desc* prevDesc_ = nullptr;
  std::uint32_t prevGroup_ = kNoGroup;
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

// Label values compared position by position in label-name order; a metric
// with fewer labels sorts first.
int compareLabelValues(const ConstMetric& a, const ConstMetric& b) {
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

SortKey sortKey(const ConstMetric& m) {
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

// One metric of each distinct set of label names among metrics.
std::vector<MetricRef> distinctLabelSets(std::vector<const ConstMetric*>& metrics) {
  auto byNames = [](const ConstMetric* a, const ConstMetric* b) {
    const Desc& da = *a->GetDesc();
    const Desc& db = *b->GetDesc();
    return std::lexicographical_compare(
        da.SortedLabels().begin(), da.SortedLabels().end(), db.SortedLabels().begin(), db.SortedLabels().end(),
        [&](const LabelSlot& x, const LabelSlot& y) { return da.LabelName(x) < db.LabelName(y); });
  };
  std::stable_sort(metrics.begin(), metrics.end(), byNames);
  std::vector<MetricRef> out;
  for (const ConstMetric* m : metrics) {
    if (out.empty() || !sameLabelNames(*out.back()->GetDesc(), *m->GetDesc())) out.emplace_back(m);
  }
  return out;
}

// What the first accepted metric of a family fixed for all the others.
struct FamilyHead {
  bool created = false;  // some metric defined the family's type
  ValueType type = ValueType::Untyped;
  std::uint32_t firstIndex = 0;
  std::string_view name;
  std::string_view help;
};

struct Built {
  std::shared_ptr<const GatheredFamily> family;  // null when a rule failed
  FamilyHead head;
};

// How many metrics ahead a loop over scattered metrics fetches.
constexpr std::size_t kAhead = 8;

// The rules one metric must meet on its own and against the family's first
// metric; records a failure and returns false when it breaks one.
// `checkedDesc` is the descriptor whose own checks already passed.
bool checkMetric(GatherScratch& s, std::uint32_t i, const Desc* checkedDesc, FamilyHead& head) {
  auto fail = [&](std::string message) {
    s.failures.push_back({i, std::move(message)});
    return false;
  };
  const ConstMetric& m = *s.metrics[i];
  const Desc& d = *m.GetDesc();
  if (&d != checkedDesc) {
    if (const Error* err = d.Invalid()) return fail(err->Message());
  }
  if (m.LabelCount() != d.VariableLabels().size()) {
    return fail(fmt::format("collected metric {} has {} label values but its descriptor has {} variable labels",
                            d.FqName(), m.LabelCount(), d.VariableLabels().size()));
  }
  if (isDistributionType(m.Type()) != (m.GetDistribution() != nullptr)) {
    return fail(
        fmt::format("collected metric {} {} does not carry the data of its value type", d.FqName(), MetricText(m)));
  }
  if (!head.created) {
    head = {.created = true, .type = m.Type(), .firstIndex = i, .name = d.FqName(), .help = d.Help()};
  } else if (&d != checkedDesc && d.Help() != head.help) {
    return fail(fmt::format("collected metric {} {} has help {} but should have {}", d.FqName(), MetricText(m),
                            utils::Quote(d.Help()), utils::Quote(head.help)));
  } else if (m.Type() != head.type) {
    return fail(fmt::format("collected metric {} {} should be {}", d.FqName(), MetricText(m), typeNoun(head.type)));
  }
  // Constant label values were checked when the descriptor was built
  // (Invalid() above); only the metric's own values remain.
  for (const LabelSlot& slot : d.SortedLabels()) {
    if (!slot.isConst && !utils::IsValidUtf8(m.LabelValue(slot.index))) {
      return fail(fmt::format("collected metric {} {{ {}}} has a label named {} whose value is not valid UTF-8",
                              utils::Quote(d.FqName()), MetricText(m), utils::Quote(d.LabelName(slot))));
    }
  }
  return true;
}

// Checks the metrics of one family (positions in the order sent) one by one;
// those that pass go to s.accepted, one metric of each descriptor with a
// non-classic label name to s.escapedLabels.
FamilyHead checkMetrics(GatherScratch& s, std::span<const std::uint32_t> idx) {
  s.accepted.clear();
  s.accepted.reserve(idx.size());
  s.escapedLabels.clear();
  if (s.escapedLabelDescs.Size() != 0) s.escapedLabelDescs.Reset(0);
  FamilyHead head;
  const Desc* checkedDesc = nullptr;
  for (std::size_t j = 0; j < idx.size(); ++j) {
    if (j + kAhead < idx.size()) __builtin_prefetch(s.metrics[idx[j + kAhead]]);
    const std::uint32_t i = idx[j];
    if (!checkMetric(s, i, checkedDesc, head)) continue;
    const Desc* d = s.metrics[i]->GetDesc().get();
    if (d != checkedDesc && !d->ClassicLabelNames() && s.escapedLabelDescs.Find(d) == nullptr) {
      s.escapedLabelDescs.Insert(d, 0);
      s.escapedLabels.push_back(s.metrics[i]);
    }
    checkedDesc = d;
    s.accepted.push_back(i);
  }
  return head;
}

struct SortEntry {
  SortKey key;
  const ConstMetric* metric;
  std::uint32_t pos;  // position in s.accepted
};

// Sorts a run of entries with equal keys on all label values.
void sortRun(std::span<SortEntry> run) {
  auto byValues = [](const SortEntry& a, const SortEntry& b) { return compareLabelValues(*a.metric, *b.metric) < 0; };
  if (std::is_sorted(run.begin(), run.end(), byValues)) return;  // a collector that sends sorted runs
  if (run.size() > 32) {
    std::stable_sort(run.begin(), run.end(), byValues);
    return;
  }
  // Insertion sort: stable and without a temporary buffer.
  for (std::size_t i = 1; i < run.size(); ++i) {
    for (std::size_t j = i; j > 0 && byValues(run[j], run[j - 1]); --j) std::swap(run[j], run[j - 1]);
  }
}

// In a sorted run, equal label values sit next to each other, in the order
// sent; a metric that repeats the label names of an earlier one with the same
// values is a duplicate.
void reportDuplicates(GatherScratch& s, std::span<const SortEntry> run) {
  for (std::size_t c = 0; c < run.size();) {
    std::size_t d = c + 1;
    bool oneDesc = true;
    while (d < run.size() && compareLabelValues(*run[c].metric, *run[d].metric) == 0) {
      oneDesc = oneDesc && run[d].metric->GetDesc() == run[c].metric->GetDesc();
      ++d;
    }
    for (std::size_t k = c + 1; k < d; ++k) {
      bool duplicate = oneDesc;
      for (std::size_t j = c; !duplicate && j < k; ++j) {
        duplicate = sameLabelNames(*run[j].metric->GetDesc(), *run[k].metric->GetDesc());
      }
      if (duplicate) {
        const ConstMetric& m = *run[k].metric;
        s.failures.push_back(
            {s.accepted[run[k].pos],
             fmt::format("collected metric {} {{ {}}} was collected before with the same name and label values",
                         utils::Quote(m.GetDesc()->FqName()), MetricText(m))});
      }
    }
    c = d;
  }
}

// Sorts the accepted metrics by label values and reports duplicates; returns
// where each lands: order[p] is the sorted position of s.accepted[p].
std::vector<std::uint32_t> sortAccepted(GatherScratch& s) {
  const std::vector<std::uint32_t>& accepted = s.accepted;
  std::vector<std::uint32_t> order(accepted.size());
  if (accepted.size() < 2) return order;
  // Sort on the keys, then each run of equal keys on all values: the full
  // comparison, which chases pointers, only ever looks at a short run, and
  // that run stays in the cache while it is sorted and checked.
  std::vector<SortEntry> sorted(accepted.size());
  for (std::size_t p = 0; p < accepted.size(); ++p) {
    if (p + kAhead < accepted.size()) __builtin_prefetch(s.metrics[accepted[p + kAhead]]);
    const ConstMetric* m = s.metrics[accepted[p]];
    sorted[p] = {sortKey(*m), m, static_cast<std::uint32_t>(p)};
  }
  auto byKey = [](const SortEntry& a, const SortEntry& b) { return a.key < b.key; };
  if (!std::is_sorted(sorted.begin(), sorted.end(), byKey)) std::stable_sort(sorted.begin(), sorted.end(), byKey);
  std::size_t prefetched = 0;
  for (std::size_t a = 0; a < sorted.size();) {
    std::size_t b = a + 1;
    while (b < sorted.size() && sorted[b].key == sorted[a].key) ++b;
    if (b - a > 1) {
      for (; prefetched < std::min(b + 2 * kAhead, sorted.size()); ++prefetched) {
        __builtin_prefetch(sorted[prefetched].metric);
      }
      const std::span<SortEntry> run(sorted.data() + a, b - a);
      sortRun(run);
      reportDuplicates(s, run);
    }
    a = b;
  }
  for (std::size_t k = 0; k < sorted.size(); ++k) order[sorted[k].pos] = static_cast<std::uint32_t>(k);
  return order;
}

// The family of the accepted metrics, in sorted order, with what keeps them
// alive.
std::shared_ptr<const GatheredFamily> makeFamily(GatherScratch& s, const FamilyHead& head,
                                                 std::vector<std::uint32_t> emissionOrder) {
  const std::vector<std::uint32_t>& accepted = s.accepted;
  auto family = std::make_shared<GatheredFamily>();
  family->id = NewFamilyId();
  family->name = head.name;
  family->help = head.help;
  family->type = head.type;
  family->classicName = s.metrics[accepted.front()]->GetDesc()->ClassicName();
  family->escapedLabelSets = distinctLabelSets(s.escapedLabels);
  family->emissionOrder = std::move(emissionOrder);
  // Taken in the order sent, which is closer to the order in memory.
  family->metrics.resize(accepted.size());
  for (std::size_t p = 0; p < accepted.size(); ++p) {
    family->metrics[family->emissionOrder[p]] = MetricRef(s.metrics[accepted[p]]);
  }
  std::vector<std::uint32_t>& owners = s.familyOwners;
  owners.clear();
  for (const std::uint32_t i : accepted) {
    if (owners.empty() || owners.back() != s.ownerOf[i]) owners.push_back(s.ownerOf[i]);
  }
  std::sort(owners.begin(), owners.end());
  owners.erase(std::unique(owners.begin(), owners.end()), owners.end());
  family->owners.reserve(owners.size());
  for (const std::uint32_t o : owners) family->owners.push_back(s.owners[o]);
  return family;
}

// Checks one family's metrics (in the order sent), sorts them and builds the
// family; no family when a rule failed.
Built buildFamily(GatherScratch& s, std::span<const std::uint32_t> idx) {
  const std::size_t failuresBefore = s.failures.size();
  Built built;
  built.head = checkMetrics(s, idx);
  if (!built.head.created) return built;
  std::vector<std::uint32_t> emissionOrder = sortAccepted(s);
  if (s.failures.size() == failuresBefore) built.family = makeFamily(s, built.head, std::move(emissionOrder));
  return built;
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
  std::vector<std::string> messages;
  messages.reserve(failures.size());
  for (Failure& f : failures) messages.push_back(std::move(f.message));
  return JoinGatherFailures(std::move(messages));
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

MetricsRegistry::MetricsRegistry() : cache_(std::make_shared<const FamilyCache>()) {}
MetricsRegistry::~MetricsRegistry() = default;

Status MetricsRegistry::Register(std::shared_ptr<MetricSource> collector) {
  if (!collector) return Error::New("cannot register a null collector");
  VectorDescSink sink;
  collector->Describe(sink);

  utils::MutexLock lock(mu_);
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

namespace {

// One family of a gathering, built or reused, in the order its name was
// first sent.
struct Slot {
  Built built;
  std::string_view name;
};

// Only summaries and histograms can collide with other names; the check
// walks the families in the order their names were first sent and drops
// those that collide.
void dropSeriesCollisions(GatherScratch& s, std::vector<Slot>& slots) {
  std::unordered_map<std::string_view, ValueType> created;
  for (Slot& slot : slots) {
    const FamilyHead& head = slot.built.head;
    if (!head.created) continue;
    if (auto collision = suffixCollision(slot.name, head.type, created)) {
      s.failures.push_back({head.firstIndex, std::move(*collision)});
      slot.built = Built{};
      continue;
    }
    created.emplace(slot.name, head.type);
  }
}

// The families of the grouped metrics, sorted by name: those `reuse` finds
// (a family of the previous gathering that holds exactly the same metrics)
// as they are, the others built afresh.
template <class Reuse>
GatheredFamilies buildFamilies(GatherScratch& s, const Reuse& reuse) {
  std::vector<Slot> slots(s.groups.size());
  bool distributions = false;
  for (std::size_t g = 0; g < s.groups.size(); ++g) {
    const GatherScratch::Group& group = s.groups[g];
    const std::span<const std::uint32_t> idx(s.order.data() + group.start, group.count);
    Slot& slot = slots[g];
    slot.name = group.name;
    if (auto known = reuse(group.name, idx)) {
      slot.built.head = {
          .created = true, .type = known->type, .firstIndex = idx.front(), .name = known->name, .help = known->help};
      slot.built.family = std::move(known);
    } else {
      slot.built = buildFamily(s, idx);
    }
    distributions = distributions || (slot.built.head.created && isDistributionType(slot.built.head.type));
  }
  if (distributions) dropSeriesCollisions(s, slots);
  GatheredFamilies families;
  families.reserve(slots.size());
  for (Slot& slot : slots) {
    if (slot.built.family) families.push_back(std::move(slot.built.family));
  }
  std::sort(families.begin(), families.end(), [](const auto& a, const auto& b) { return a->name < b->name; });
  return families;
}

}  // namespace

Result<GatheredFamilies> MetricsRegistry::GatherFamilies() {
  std::vector<std::shared_ptr<MetricSource>> collectors;
  std::shared_ptr<const FamilyCache> previous;
  {
    utils::MutexLock lock(mu_);
    collectors = collectors_;
    previous = cache_;
  }
  std::unique_ptr<GatherScratch> scratch = takeScratch();
  GatherScratch& s = *scratch;
  {
    GroupingSink sink(s, lastCount_.load(std::memory_order_relaxed), lastDescs_.load(std::memory_order_relaxed));
    for (const auto& c : collectors) c->Collect(sink);
    sink.Order();
  }
  lastCount_.store(s.metrics.size(), std::memory_order_relaxed);
  lastDescs_.store(s.byDesc.Size(), std::memory_order_relaxed);

  auto latest = std::make_shared<FamilyCache>();
  latest->families = buildFamilies(s, [&](std::string_view name, std::span<const std::uint32_t> idx) {
    return previous->Reusable(name, s.metrics, idx);
  });
  previous.reset();
  std::vector<Failure> failures = std::move(s.failures);
  returnScratch(std::move(scratch));
  GatheredFamilies families;
  if (failures.empty()) families = latest->families;
  std::shared_ptr<const FamilyCache> replaced = std::move(latest);
  {
    utils::MutexLock lock(mu_);
    cache_.swap(replaced);
  }
  // The families replaced may hold the last references to a collector's old
  // cache; freeing that (and trimming the allocator after it) happens here,
  // not under the lock every gathering takes.
  replaced.reset();
  if (!failures.empty()) return joinFailures(failures);
  return families;
}

Result<std::vector<MetricFamily>> MetricsRegistry::Gather() {
  auto gathered = GatherFamilies();
  if (!gathered.ok()) return gathered.error();
  std::vector<MetricFamily> out;
  out.reserve(gathered->size());
  for (const auto& f : *gathered) {
    MetricFamily family{std::string(f->name), std::string(f->help), f->type, {}};
    family.metrics.reserve(f->metrics.size());
    // The family keeps its metrics alive; each copy shares that ownership.
    for (const MetricRef& m : f->metrics) family.metrics.emplace_back(f, m.get());
    out.push_back(std::move(family));
  }
  return out;
}

}  // namespace mirebeck::prom
