#include "prom/registry.h"

#include <algorithm>
#include <map>

namespace mirebeck::prom {

Status Registry::Register(std::shared_ptr<Collector> collector) {
  std::lock_guard lock(mu_);
  collectors_.push_back(std::move(collector));
  return Status::Ok();
}

Result<std::vector<MetricFamily>> Registry::Gather() {
  std::vector<std::shared_ptr<Collector>> collectors;
  {
    std::lock_guard lock(mu_);
    collectors = collectors_;
  }
  VectorMetricSink sink;
  for (auto& c : collectors) c->Collect(sink);
  std::map<std::string, MetricFamily> byName;
  for (auto& m : sink.metrics) {
    auto& fam = byName[m->GetDesc()->FqName()];
    if (fam.metrics.empty()) {
      fam.name = m->GetDesc()->FqName();
      fam.help = m->GetDesc()->Help();
      fam.type = m->Type();
    }
    fam.metrics.push_back(m);
  }
  std::vector<MetricFamily> out;
  for (auto& [name, fam] : byName) out.push_back(std::move(fam));
  return out;
}

}  // namespace mirebeck::prom
