// ByteStream: a source of bytes read in order, so that one parser serves a
// host file, a command's output and test text alike.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "utils/result.h"

namespace mirebeck::utils {

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Reads up to size bytes into buf; 0 at the end.
  virtual Result<std::size_t> Read(char* buf, std::size_t size) = 0;
};

// Bytes held in memory (command output, test input); does not own them.
class TextStream final : public ByteStream {
 public:
  explicit TextStream(std::string_view text) : text_(text) {}
  Result<std::size_t> Read(char* buf, std::size_t size) override;

 private:
  std::string_view text_;
};

// Everything up to the end of the stream.
Result<std::string> ReadAll(ByteStream& in);

}  // namespace mirebeck::utils
