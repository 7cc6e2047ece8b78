// Content negotiation: the first line is the Accept header, every further
// line one Accept-Encoding field.
#include "fuzz_support.h"
#include "prom/negotiate.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mirebeck;
  std::vector<std::string_view> lines;
  std::string_view text = fuzz::AsText(data, size);
  for (auto eol = text.find('\n'); eol != std::string_view::npos; eol = text.find('\n')) {
    lines.push_back(text.substr(0, eol));
    text.remove_prefix(eol + 1);
  }
  lines.push_back(text);
  const prom::Negotiated n = prom::NegotiateFormat(lines.front());
  if (prom::ContentType(n).empty()) __builtin_trap();
  (void)prom::NegotiateEncoding({lines.begin() + 1, lines.end()});
  return 0;
}
