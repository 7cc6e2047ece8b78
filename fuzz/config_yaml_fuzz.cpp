// Both readings of the configuration file: the common configuration and the
// exporter settings.
#include "config/settings.h"
#include "exporter/config.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mirebeck;
  const std::string text(fuzz::AsText(data, size));
  exporter::Config cfg;
  (void)exporter::ParseConfigYaml(text, cfg);
  config::Settings settings;
  (void)config::ParseSettingsYaml(text, settings);
  return 0;
}
