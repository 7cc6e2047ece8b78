/*
 * Reads in-memory text in order and drains a stream into one string.
 */
#include "utils/byte_stream.h"

#include <algorithm>
#include <cstring>

namespace mirebeck::utils {

Result<std::size_t> TextStream::Read(char* buf, std::size_t size) {
  const std::size_t n = std::min(size, text_.size());
  // An empty view may hold a null pointer, which memcpy must not be given.
  if (n > 0) std::memcpy(buf, text_.data(), n);
  text_.remove_prefix(n);
  return n;
}

Result<std::string> ReadAll(ByteStream& in) {
  std::string out;
  char buf[16384];
  for (;;) {
    auto n = in.Read(buf, sizeof buf);
    // Text gathered so far is dropped.
    if (!n.ok()) return n.error();
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

}  // namespace mirebeck::utils
