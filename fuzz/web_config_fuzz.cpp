// The web configuration file: the YAML reading with all its checks, then,
// for inline PEM texts, the making of the TLS context (files are never read).
#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>

#include "fuzz_support.h"
#include "webconfig/tls_context.h"
#include "webconfig/web_config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mirebeck;
  const std::string text(fuzz::AsText(data, size));
  auto cfg = webconfig::ParseWebConfig(text);
  if (!cfg.ok() || !cfg->tls) return 0;
  auto noFiles = [](const std::string& path) -> Result<std::string> { return Error::New("no files: " + path); };
  (void)webconfig::NewTlsContext(*cfg->tls, noFiles);
  return 0;
}
