#include "metrics/placeholder.h"
#include "metrics/register.h"

namespace mirebeck::metrics {

void registerSysctlCollector() {
  RegisterOrAbort("failed to create sysctl collector", []() -> Result<std::shared_ptr<Collector>> {
    return std::shared_ptr<Collector>(std::make_shared<PlaceholderCollector>());
  });
}

}  // namespace mirebeck::metrics
