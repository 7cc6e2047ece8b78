// MetricsRegistry: the metrics registry that the metrics path gathers.
//
// Holds registered collectors; a gathering calls them, checks what they emit
// against the gathering rules and returns the metrics grouped into families,
// sorted by name, each family's metrics sorted by label values. Safe to use
// from several threads; concurrent gatherings run their collectors
// concurrently.
//
// Gathering rules, each a failure of the whole gathering (all failures are
// collected, then reported as one error, or as "%d error(s) occurred:" with a
// "\n* %s" line each, in the order the failing metrics were sent):
// - all metrics of one name share the help text and the value type of the
//   first metric sent under that name;
// - no two metrics have the same name and the same label pairs;
// - label names are valid and label values are valid UTF-8;
// - a name does not collide with the _count, _sum (and _bucket) series of a
//   summary or histogram gathered at the same time.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "prom/collector.h"
#include "prom/gathered.h"
#include "utils/mutex.h"
#include "utils/result.h"

namespace mirebeck::prom {

struct MetricFamily {
  std::string name;
  std::string help;
  ValueType type = ValueType::Untyped;
  std::vector<MetricPtr> metrics;
};

class MetricsRegistry {
 public:
  MetricsRegistry();
  ~MetricsRegistry();
  MetricsRegistry(const MetricsRegistry&) = delete;
  MetricsRegistry& operator=(const MetricsRegistry&) = delete;

  // Registers a collector. Fails when the collector is registered already,
  // when one of the descriptors it describes breaks a naming rule, or when
  // they clash with each other or with those of a collector registered
  // earlier. A collector that describes nothing is checked only by the
  // gathering rules.
  Status Register(std::shared_ptr<MetricSource> collector) EXCLUDES(mu_);

  // Collects every registered collector and returns the families sorted by name.
  Result<std::vector<MetricFamily>> Gather();

  // The same gathering without copying names and help texts: what the
  // encoders work from. A family keeps its FamilyId while its collectors
  // send the very same metrics in the same order.
  Result<GatheredFamilies> GatherFamilies();

 private:
  struct FamilyCache;
  struct DescInfo {
    std::string help;
    std::vector<std::string> labelNames;  // sorted
  };

  // Held only to register and to copy the collectors and the latest
  // families; never while collectors run or families are built.
  utils::Mutex mu_;
  std::vector<std::shared_ptr<MetricSource>> collectors_ GUARDED_BY(mu_);
  std::map<std::string, DescInfo> descsByName_ GUARDED_BY(mu_);
  std::set<std::string> descIds_ GUARDED_BY(mu_);
  // The families of the latest gathering, by name; replaced as a whole.
  std::shared_ptr<const FamilyCache> cache_ GUARDED_BY(mu_);
  // How many metrics and descriptors the latest gathering received, to size
  // the next one.
  std::atomic<std::size_t> lastCount_{0};
  std::atomic<std::size_t> lastDescs_{0};
};

}  // namespace mirebeck::prom
