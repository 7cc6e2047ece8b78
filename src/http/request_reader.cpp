#include "http/request_reader.h"

#include <algorithm>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>
#include <iterator>
#include <limits>
#include <string_view>

#include "http/message.h"
#include "http/request_head.h"

namespace mirebeck::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

// A buffer larger than this is given back once it is empty between requests.
constexpr std::size_t kKeptCapacity = 4096;

// What Beast keeps for each header field besides its name and value (an
// allocation with list and tree links). Fields of a few bytes each would
// otherwise let a header section within the byte limit hold ten times its
// size; at most headerLimit / kFieldBookkeeping fields are taken.
constexpr std::size_t kFieldBookkeeping = 64;

int StatusFor(const beast::error_code& ec) {
  if (ec == bhttp::error::header_limit) return 431;
  if (ec == bhttp::error::body_limit) return 413;
  return 400;
}

}  // namespace

RequestReader::RequestReader(std::size_t headerLimit, std::size_t bodyLimit, std::string remoteAddr)
    : headerLimit_(std::min<std::size_t>(headerLimit, std::numeric_limits<std::uint32_t>::max())),
      bodyLimit_(bodyLimit),
      remoteAddr_(std::move(remoteAddr)),
      buffer_(headerLimit_ + kReadLimit),
      onChunkHeader_([this](std::uint64_t size, beast::string_view, beast::error_code&) { OnChunkHeader(size); }) {}

boost::asio::mutable_buffer RequestReader::Prepare() {
  return buffer_.prepare(beast::read_size(buffer_, kReadLimit));
}

void RequestReader::Commit(std::size_t n) {
  buffer_.commit(n);
}

void RequestReader::Begin() {
  parser_.emplace();
  // One element per put (the header section, a chunk-size line, some body
  // bytes): the header is checked before any body byte is taken, and every
  // chunk-size line is measured on its own.
  parser_->eager(false);
  parser_->body_limit(bodyLimit_);
  parser_->on_chunk_header(onChunkHeader_);
  headerBytes_ = 0;
  headerDone_ = false;
  headerFields_ = 0;
  afterData_ = false;
}

void RequestReader::OnChunkHeader(std::uint64_t size) {
  chunkHeader_ = true;
  lastChunk_ = size == 0;
}

std::size_t RequestReader::FieldCount() const {
  const BeastRequest& m = parser_->get();
  return static_cast<std::size_t>(std::distance(m.begin(), m.end()));
}

RequestReader::Step RequestReader::Next() {
  if (refusal_ != 0) return Step::kRefuse;
  if (!parser_) Begin();
  for (;;) {
    // Beast bounds the request line and the header fields each on its own,
    // from where a put starts. Giving it only what the limit leaves after the
    // bytes already taken, and counting what one put takes, bounds them
    // together.
    if (!headerDone_) parser_->header_limit(static_cast<std::uint32_t>(headerLimit_ - headerBytes_));
    chunkHeader_ = false;
    beast::error_code ec;
    const std::size_t used = parser_->put(buffer_.data(), ec);
    buffer_.consume(used);
    const bool needMore = ec == bhttp::error::need_more;
    if (ec && !needMore) return Refuse(StatusFor(ec));
    if (!headerDone_) {
      headerBytes_ += used;
      if (headerBytes_ > headerLimit_) return Refuse(431);
      if (parser_->is_header_done()) {
        headerDone_ = true;
        const BeastRequest& head = parser_->get();
        if (const int status = CheckRequestHead(head); status != 0) return Refuse(status);
        // Beast frames the body by the last Transfer-Encoding field alone;
        // the check above read them all.
        if (head.count(bhttp::field::transfer_encoding) > 0 && !parser_->chunked()) return Refuse(400);
        headerFields_ = FieldCount();
        if (headerFields_ > headerLimit_ / kFieldBookkeeping) return Refuse(431);
      }
    }
    if (chunkHeader_) {
      // This put took the CRLF that ends the previous chunk's data, the
      // chunk-size line and its CRLF, and after the last chunk the trailer
      // section, which must be empty.
      if (lastChunk_ && FieldCount() > headerFields_) return Refuse(400);
      const std::size_t frame = (afterData_ ? 2 : 0) + 2 + (lastChunk_ ? 2 : 0);
      if (used > frame + kChunkLineLimit) return Refuse(400);
      afterData_ = !lastChunk_;
    }
    if (parser_->is_done()) return Finish();
    if (needMore || used == 0) return Wait();
  }
}

RequestReader::Step RequestReader::Wait() {
  if (headerDone_) {
    // Body bytes are taken as they come; what waits here is a chunk-size
    // line, or after the last one the end of the trailer section. Refused as
    // soon as the line is too long or a trailer field begins.
    std::string_view rest(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    if (afterData_) rest.remove_prefix(std::min<std::size_t>(2, rest.size()));
    const std::size_t eol = rest.find("\r\n");
    if (eol == std::string_view::npos) {
      if (rest.size() - (rest.ends_with('\r') ? 1 : 0) > kChunkLineLimit) return Refuse(400);
    } else {
      if (eol > kChunkLineLimit) return Refuse(400);
      const std::string_view trailer = rest.substr(eol + 2);
      if (trailer.size() > 1 || (trailer.size() == 1 && trailer[0] != '\r')) return Refuse(400);
    }
  }
  // Not reached with the bounds above; kept so that Prepare() never has to
  // offer an empty room.
  if (buffer_.size() >= buffer_.max_size()) return Refuse(headerDone_ ? 400 : 431);
  return Step::kNeedMore;
}

RequestReader::Step RequestReader::Finish() {
  BeastRequest msg = parser_->release();
  parser_.reset();
  keepAlive_ = msg.keep_alive();
  request_ = HttpRequest{};
  if (!FromMessage(msg, remoteAddr_, request_)) return Refuse(400);
  // A connection waiting for its next request keeps no buffer grown for a
  // large one.
  if (buffer_.size() == 0 && buffer_.capacity() > kKeptCapacity) buffer_.shrink_to_fit();
  return Step::kReady;
}

RequestReader::Step RequestReader::Refuse(int status) {
  refusal_ = status;
  parser_.reset();
  buffer_.clear();
  buffer_.shrink_to_fit();
  return Step::kRefuse;
}

}  // namespace mirebeck::http
