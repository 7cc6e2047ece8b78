/*
 * Cuts a stream or a text in memory into lines. Next takes text through nextInText; for a stream
 * it looks for a line feed in the bytes of buf_ between start_ and end_, and calls fill for more
 * until one turns up, the bound is reached or the input ends. An error stays in err_ and makes
 * every later Next return false.
 */
#include "utils/line_scanner.h"

#include <algorithm>
#include <cstring>

namespace mirebeck::utils {

namespace {

std::string_view dropCR(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

bool LineScanner::nextInText(std::string_view& line) {
  if (text_.empty()) return false;
  const std::size_t nl = text_.find('\n');
  const std::size_t len = nl == std::string_view::npos ? text_.size() : nl;
  if (len >= max_) {
    err_ = Error::From(kLineTooLong);
    return false;
  }
  line = dropCR(text_.substr(0, len));
  text_.remove_prefix(nl == std::string_view::npos ? len : nl + 1);
  return true;
}

bool LineScanner::fill() {
  // Moves the unread bytes to the front, so that the whole buffer can serve one line. This
  // overwrites what the last returned line pointed at, which is why a line lasts only until the
  // next call.
  if (start_ > 0) {
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  if (end_ == buf_.size()) {
    if (buf_.size() >= max_) return true;  // full; the caller decides
    // Grows with the longest line seen, up to the bound.
    buf_.resize(std::min(max_, std::max<std::size_t>(4096, buf_.size() * 2)));
  }
  auto n = in_->Read(buf_.data() + end_, buf_.size() - end_);
  if (!n.ok()) {
    err_ = n.error();
    return false;
  }
  if (*n == 0) eof_ = true;
  end_ += *n;
  return true;
}

bool LineScanner::Next(std::string_view& line) {
  if (err_) return false;
  if (in_ == nullptr) return nextInText(line);
  for (;;) {
    const std::string_view pending(buf_.data() + start_, end_ - start_);
    const std::size_t nl = pending.find('\n');
    if (nl != std::string_view::npos) {
      line = dropCR(pending.substr(0, nl));
      start_ += nl + 1;
      return true;
    }
    // Checked before eof_, so a last line without a line feed keeps the same bound: with max_ 8, 7
    // pending bytes pass and 8 fail.
    if (pending.size() >= max_) {
      err_ = Error::From(kLineTooLong);
      return false;
    }
    if (eof_) {
      if (pending.empty()) return false;
      line = dropCR(pending);
      start_ = end_;
      return true;
    }
    if (!fill()) return false;
  }
}

}  // namespace mirebeck::utils
