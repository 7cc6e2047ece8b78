// Registry: the metrics registry that the metrics path gathers.
//
// Holds registered collectors; Gather() calls them, checks what they emit
// against the gathering rules and returns the metrics grouped into families.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "prom/collector.h"
#include "utils/result.h"

namespace mirebeck::prom {

struct MetricFamily {
  std::string name;
  std::string help;
  ValueType type = ValueType::Untyped;
  std::vector<MetricPtr> metrics;
};

class Registry {
 public:
  // Registers a collector. Fails when its descriptors clash with those of a
  // collector registered earlier.
  Status Register(std::shared_ptr<Collector> collector);

  // Collects every registered collector and returns the families sorted by name.
  Result<std::vector<MetricFamily>> Gather();

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<Collector>> collectors_;
};

}  // namespace mirebeck::prom
