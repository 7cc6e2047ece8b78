// ConnStream: the byte stream of one connection, plain TCP or TLS over it.
//
// Reads and writes go through TLS once StartTls has been called; time limits
// and closing always act on the TCP stream underneath, so a connection is
// timed and closed the same way in either mode. Not thread-safe: used on the
// connection's strand only.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_stream.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <chrono>
#include <memory>
#include <utility>

namespace mirebeck::http {

class ConnStream {
 public:
  using executor_type = boost::beast::tcp_stream::executor_type;
  using SslStream = boost::asio::ssl::stream<boost::beast::tcp_stream&>;
  // Asio's TLS stream writes each buffer of a sequence as a record of its
  // own; the flat stream gathers small ones into one.
  using TlsStream = boost::beast::flat_stream<SslStream>;

  explicit ConnStream(boost::asio::ip::tcp::socket socket) : tcp_(std::move(socket)) {}

  executor_type get_executor() noexcept { return tcp_.get_executor(); }

  boost::beast::tcp_stream& Tcp() { return tcp_; }
  boost::asio::ip::tcp::socket& socket() { return tcp_.socket(); }
  void expires_after(std::chrono::steady_clock::duration d) { tcp_.expires_after(d); }
  void expires_at(std::chrono::steady_clock::time_point t) { tcp_.expires_at(t); }
  void expires_never() { tcp_.expires_never(); }
  void close() { tcp_.close(); }

  // From here on reads and writes are TLS, as the server side with ctx (which
  // must outlive this stream). The handshake and the goodbye are the
  // caller's, on Ssl().
  void StartTls(boost::asio::ssl::context& ctx) { tls_ = std::make_unique<TlsStream>(tcp_, ctx); }
  bool Tls() const { return tls_ != nullptr; }
  SslStream& Ssl() { return tls_->next_layer(); }

  template <class MutableBuffers, class Handler>
  void async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    if (tls_) {
      tls_->async_read_some(buffers, std::forward<Handler>(handler));
    } else {
      tcp_.async_read_some(buffers, std::forward<Handler>(handler));
    }
  }

  template <class ConstBuffers, class Handler>
  void async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    if (tls_) {
      tls_->async_write_some(buffers, std::forward<Handler>(handler));
    } else {
      tcp_.async_write_some(buffers, std::forward<Handler>(handler));
    }
  }

 private:
  boost::beast::tcp_stream tcp_;
  std::unique_ptr<TlsStream> tls_;  // declared after tcp_, which it refers to
};

}  // namespace mirebeck::http
