// RequestReader: turns the bytes of one connection into requests, one after
// another, whichever stream the bytes came from. It owns the connection's
// read buffer and Beast's parser, and bounds every byte it holds: the request
// line and header fields together within the header limit (and at most one
// field per 64 bytes of it), a chunk-size line
// (with its extensions) within kChunkLineLimit, the body within the body
// limit; trailer fields are refused. Body bytes leave the buffer for the
// request's body as they are parsed, so the buffer never holds more than
// BufferLimit(); a part that has no end is refused as soon as it passes its
// bound, not when it ends.
//
// The caller reads into Prepare(), Commit()s what arrived and asks Next()
// what to do. Not safe for concurrent use.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "http/request.h"

namespace mirebeck::http {

class RequestReader {
 public:
  // The longest chunk-size line accepted: the size in hex and its
  // extensions, without the line's CRLF.
  static constexpr std::size_t kChunkLineLimit = 4096;
  // The most bytes one read may add; the buffer's maximum is the header
  // limit plus this.
  static constexpr std::size_t kReadLimit = 16 * 1024;

  enum class Step {
    kNeedMore,  // read more bytes and call Next() again
    kReady,     // TakeRequest(); the next call goes on with the following request
    kRefuse,    // answer RefusalStatus() and close; nothing more is read
  };

  RequestReader(std::size_t headerLimit, std::size_t bodyLimit, std::string remoteAddr);
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // Room for the next read: never empty after Next() said kNeedMore, nor
  // before the first Next(). At most kReadLimit bytes, fewer while the
  // buffer is small, so it grows with what is read.
  boost::asio::mutable_buffer Prepare();
  // Takes n bytes read into the room Prepare() gave.
  void Commit(std::size_t n);

  // Parses what has been read so far.
  Step Next();

  // After kReady: the request, moved out, and whether the client allows the
  // connection to stay open after the answer.
  HttpRequest TakeRequest() { return std::move(request_); }
  bool KeepAlive() const { return keepAlive_; }

  // After kRefuse: 400, 413 (body too large), 431 (header section too
  // large) or 501 (a transfer coding not implemented).
  int RefusalStatus() const { return refusal_; }

  // Bytes read and not yet part of a returned request (the start of the
  // next one).
  std::size_t Buffered() const { return buffer_.size(); }
  std::size_t BufferLimit() const { return buffer_.max_size(); }

 private:
  using Parser = boost::beast::http::request_parser<boost::beast::http::string_body>;

  void Begin();
  Step Refuse(int status);
  Step Finish();
  // Parsing stopped for want of bytes: checks what waits in the buffer.
  Step Wait();
  // Called by the parser for every chunk-size line it has taken.
  void OnChunkHeader(std::uint64_t size);
  std::size_t FieldCount() const;

  const std::size_t headerLimit_;
  const std::size_t bodyLimit_;
  const std::string remoteAddr_;
  boost::beast::flat_buffer buffer_;
  std::optional<Parser> parser_;
  std::function<void(std::uint64_t, boost::beast::string_view, boost::beast::error_code&)> onChunkHeader_;

  // The request being parsed.
  std::size_t headerBytes_ = 0;  // of the request line and header fields taken so far
  bool headerDone_ = false;
  std::size_t headerFields_ = 0;  // fields in the header section; more at the end are trailers
  bool afterData_ = false;        // a CRLF closing a chunk's data comes before the next chunk-size line
  bool chunkHeader_ = false;      // the last put took a chunk-size line
  bool lastChunk_ = false;        // ... the one of size 0

  HttpRequest request_;
  bool keepAlive_ = false;
  int refusal_ = 0;
};

}  // namespace mirebeck::http
