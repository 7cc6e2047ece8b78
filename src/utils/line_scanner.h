// LineScanner: splits bytes into lines at line feeds through a buffer of a
// fixed bound, so that a hostile input without line feeds can never make it
// hold more than that. A carriage return at the end of a line is dropped;
// the last line needs no line feed.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "utils/byte_stream.h"
#include "utils/result.h"

namespace mirebeck::utils {

// A line of the scanner's bound or more bytes before its line feed.
inline const Sentinel kLineTooLong{"token too long"};

class LineScanner {
 public:
  // Reads from in through a buffer of maxLineBytes: a line may hold at most
  // maxLineBytes - 1 bytes (its carriage return included) before its line
  // feed; a longer one stops the scan with kLineTooLong.
  LineScanner(ByteStream& in, std::size_t maxLineBytes) : in_(&in), max_(maxLineBytes) {}
  // Lines of text already in memory, handed out without copying, under the
  // same bound.
  LineScanner(std::string_view text, std::size_t maxLineBytes) : text_(text), max_(maxLineBytes) {}

  // The next line, valid until the next call; false at the end or on a
  // failure (see Err).
  bool Next(std::string_view& line);
  // Why the scan stopped early: a read failure or kLineTooLong; none at the
  // normal end.
  const std::optional<Error>& Err() const { return err_; }

 private:
  bool nextInText(std::string_view& line);
  bool fill();

  ByteStream* in_ = nullptr;  // null when scanning text_
  std::string_view text_;
  const std::size_t max_;
  std::string buf_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  bool eof_ = false;
  std::optional<Error> err_;
};

}  // namespace mirebeck::utils
