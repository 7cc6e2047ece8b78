#include "prom/exposition.h"

#include <fmt/format.h>

namespace mirebeck::prom {

// A first answer: one line per sample. The full encoders replace it.
Exposition ServeMetrics(Registry& registry, std::string_view, const std::vector<std::string_view>&) {
  Exposition out;
  auto families = registry.Gather();
  if (!families.ok()) {
    out.status = 500;
    out.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    out.headers.emplace_back("X-Content-Type-Options", "nosniff");
    out.body = "An error has occurred while serving metrics:\n\n" + families.error().Message() + "\n";
    return out;
  }
  out.headers.emplace_back("Content-Type", "text/plain; version=0.0.4; charset=utf-8; escaping=underscores");
  for (const auto& fam : *families) {
    for (const auto& m : fam.metrics) out.body += fmt::format("{} {}\n", fam.name, m->Value());
  }
  return out;
}

}  // namespace mirebeck::prom
