#include "prom/escaped_names.h"

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "prom/gather_errors.h"
#include "utils/quote.h"

namespace mirebeck::prom {

namespace {

struct Failure {
  std::size_t family;  // index of the family it concerns, for the order of the report
  std::string message;
};

// A family and its name as the scheme writes it.
struct Written {
  std::string written;
  std::size_t family;
  bool classic = false;
  friend bool operator<(const Written& a, const Written& b) {
    return a.written != b.written ? a.written < b.written : a.family < b.family;
  }
  friend bool operator==(const Written&, const Written&) = default;
};

// Calls clash(first, second) for the names written alike in items (sorted
// by written name, then by original name): within each run of one written
// name, every member with the run's classic member (its name is the written
// name), or with the run's first when none is classic; first comes before
// second in the order of the original names.
template <class Item, class Clash>
void forEachClash(const std::vector<Item>& items, Clash clash) {
  for (std::size_t a = 0; a < items.size();) {
    std::size_t b = a + 1;
    while (b < items.size() && items[b].written == items[a].written) ++b;
    std::size_t anchor = a;
    for (std::size_t k = a; k < b; ++k) {
      if (items[k].classic) anchor = k;
    }
    for (std::size_t k = a; k < b; ++k) {
      if (k != anchor) clash(items[std::min(anchor, k)], items[std::max(anchor, k)]);
    }
    a = b;
  }
}

constexpr std::string_view kSummarySeries[] = {"_sum", "_count"};
constexpr std::string_view kHistogramSeries[] = {"_bucket", "_sum", "_count"};

// The suffixes of the series a summary or histogram writes besides its own
// name; none for other types.
std::span<const std::string_view> seriesSuffixes(ValueType type) {
  switch (type) {
    case ValueType::Summary: return kSummarySeries;
    case ValueType::Histogram: return kHistogramSeries;
    default: return {};
  }
}

std::string_view typeWord(ValueType type) {
  return type == ValueType::Summary ? "summary" : "histogram";
}

// The family of that name in the list sorted by name.
std::optional<std::size_t> findFamily(const GatheredFamilies& families, std::string_view name) {
  auto it =
      std::lower_bound(families.begin(), families.end(), name,
                       [](const std::shared_ptr<const GatheredFamily>& f, std::string_view n) { return f->name < n; });
  if (it == families.end() || (*it)->name != name) return std::nullopt;
  return static_cast<std::size_t>(it - families.begin());
}

// Label names of m's descriptor that the scheme writes alike.
void checkLabels(const ConstMetric& m, EscapingScheme scheme, std::size_t family, std::vector<Failure>& failures) {
  const Desc& d = *m.GetDesc();
  struct Label {
    std::string written;
    std::string_view name;
    bool classic;
  };
  std::vector<Label> labels;
  labels.reserve(d.SortedLabels().size());
  for (const LabelSlot& slot : d.SortedLabels()) {
    const std::string_view name = d.LabelName(slot);
    labels.push_back(
        {slot.classic ? std::string(name) : EscapeName(name, scheme, NameKind::Label), name, slot.classic});
  }
  // Stable: the descriptor keeps its labels sorted by name.
  std::stable_sort(labels.begin(), labels.end(), [](const Label& a, const Label& b) { return a.written < b.written; });
  forEachClash(labels, [&](const Label& a, const Label& b) {
    failures.push_back(
        {family, fmt::format("collected metric {} {{ {}}} has labels named {} and {}, both written as {} under "
                             "escaping scheme {}",
                             utils::Quote(d.FqName()), MetricText(m), utils::Quote(a.name), utils::Quote(b.name),
                             utils::Quote(a.written), utils::Quote(SchemeName(scheme)))});
  });
}

// Families written under the same name: each non-classic family with the
// classic family of its written name, if there is one, and with the other
// non-classic families written alike. escaped: the non-classic families.
void checkFamilyNames(const GatheredFamilies& families, const std::vector<Written>& escaped, EscapingScheme scheme,
                      std::vector<Failure>& failures) {
  std::vector<Written> named = escaped;
  for (const Written& w : escaped) {
    if (auto classic = findFamily(families, w.written)) named.push_back({w.written, *classic, true});
  }
  // Families are sorted by name, so within a run of one written name the
  // family indexes follow the original names.
  std::sort(named.begin(), named.end());
  named.erase(std::unique(named.begin(), named.end()), named.end());
  forEachClash(named, [&](const Written& a, const Written& b) {
    failures.push_back(
        {b.family, fmt::format("collected metrics named {} and {} are both written as {} under escaping scheme {}",
                               utils::Quote(families[a.family]->name), utils::Quote(families[b.family]->name),
                               utils::Quote(a.written), utils::Quote(SchemeName(scheme)))});
  });
}

// Families written under the name of a series of a summary or histogram.
// A family whose original name is the series name broke a gathering rule
// already and is not reported again. escaped: the non-classic families,
// sorted.
void checkSeriesNames(const GatheredFamilies& families, const std::vector<Written>& escaped, EscapingScheme scheme,
                      std::vector<Failure>& failures) {
  for (std::size_t i = 0; i < families.size(); ++i) {
    const GatheredFamily& dist = *families[i];
    const std::span<const std::string_view> suffixes = seriesSuffixes(dist.type);
    if (suffixes.empty()) continue;
    const std::string base =
        dist.classicName ? std::string(dist.name) : EscapeName(dist.name, scheme, NameKind::Metric);
    for (const std::string_view suffix : suffixes) {
      const std::string series = base + std::string(suffix);
      std::vector<std::size_t> alike;
      if (auto classic = findFamily(families, series)) alike.push_back(*classic);
      auto it = std::lower_bound(escaped.begin(), escaped.end(), series,
                                 [](const Written& w, const std::string& n) { return w.written < n; });
      for (; it != escaped.end() && it->written == series; ++it) alike.push_back(it->family);
      for (const std::size_t f : alike) {
        const std::string_view name = families[f]->name;
        if (name.size() == dist.name.size() + suffix.size() && name.starts_with(dist.name) && name.ends_with(suffix)) {
          continue;
        }
        failures.push_back(
            {f, fmt::format("collected metric named {} and the {} named {} both write samples named {} under "
                            "escaping scheme {}",
                            utils::Quote(name), typeWord(dist.type), utils::Quote(dist.name), utils::Quote(series),
                            utils::Quote(SchemeName(scheme)))});
      }
    }
  }
}

}  // namespace

Status CheckEscapedNames(const GatheredFamilies& families, EscapingScheme scheme) {
  if (scheme == EscapingScheme::AllowUtf8) return Status::Ok();
  std::vector<Failure> failures;
  std::vector<Written> escaped;
  bool distributions = false;
  for (std::size_t i = 0; i < families.size(); ++i) {
    const GatheredFamily& f = *families[i];
    if (!f.classicName) escaped.push_back({EscapeName(f.name, scheme, NameKind::Metric), i, false});
    distributions = distributions || !seriesSuffixes(f.type).empty();
    for (const MetricRef& m : f.escapedLabelSets) checkLabels(*m, scheme, i, failures);
  }
  // Classic names are written as they are, and the gathering rules keep
  // them apart already.
  if (!escaped.empty()) {
    checkFamilyNames(families, escaped, scheme, failures);
    if (distributions) {
      std::sort(escaped.begin(), escaped.end());
      checkSeriesNames(families, escaped, scheme, failures);
    }
  }
  if (failures.empty()) return Status::Ok();
  std::stable_sort(failures.begin(), failures.end(),
                   [](const Failure& a, const Failure& b) { return a.family < b.family; });
  std::vector<std::string> messages;
  messages.reserve(failures.size());
  for (Failure& f : failures) messages.push_back(std::move(f.message));
  return JoinGatherFailures(std::move(messages));
}

}  // namespace mirebeck::prom
