// The property-list (XML) parser of version files.
#include "fuzz_support.h"
#include "metrics/os_data_parser.h"
#include "utils/byte_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mirebeck;
  utils::TextStream in(fuzz::AsText(data, size));
  (void)metrics::PlistFileParser().Parse(in);
  return 0;
}
