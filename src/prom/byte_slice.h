// ByteSlice: a run of immutable bytes that owns what it shows.
//
// The bytes live in a shared, never modified string; a slice holds that
// string and the range it shows, so it stays valid wherever it travels (an
// answer in flight, another thread, a cache that dropped its entry) and
// cutting it in parts copies nothing. Safe to read from several threads.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace mirebeck::prom {

class ByteSlice {
 public:
  ByteSlice() = default;
  // Takes the text over; the slice shows all of it.
  explicit ByteSlice(std::string text)
      : bytes_(std::make_shared<const std::string>(std::move(text))), size_(bytes_->size()) {}

  std::string_view View() const {
    return bytes_ ? std::string_view(*bytes_).substr(offset_, size_) : std::string_view();
  }
  std::size_t Size() const { return size_; }
  bool Empty() const { return size_ == 0; }

  // The part from pos on, at most n bytes long; it shares the bytes.
  ByteSlice Sub(std::size_t pos, std::size_t n = std::string::npos) const {
    ByteSlice out = *this;
    out.offset_ += pos < size_ ? pos : size_;
    out.size_ = size_ - (out.offset_ - offset_);
    if (n < out.size_) out.size_ = n;
    return out;
  }

  // Whether both show bytes of the same string: one was cut from the other,
  // or both from a third, with no copy made.
  bool SharesBytesWith(const ByteSlice& other) const { return bytes_ != nullptr && bytes_ == other.bytes_; }

 private:
  std::shared_ptr<const std::string> bytes_;
  std::size_t offset_ = 0;
  std::size_t size_ = 0;
};

}  // namespace mirebeck::prom
