#include "http/server.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/core/detect_ssl.hpp>
#include <boost/beast/http.hpp>
#include <ctime>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "http/conn_stream.h"
#include "http/request_reader.h"
#include "logger/service_log.h"
#include "utils/host_port.h"
#include "utils/mutex.h"

namespace mirebeck::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

std::string HttpDate() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

std::string_view Reason(int status) {
  switch (status) {
    case 413: return "Request Entity Too Large";
    case 431: return "Request Header Fields Too Large";
    case 501: return "Not Implemented";
    default: return "Bad Request";
  }
}

// The answer to a refused request, after which the connection is closed.
std::string RawResponse(int status) {
  const std::string_view reason = Reason(status);
  const std::string body = fmt::format("{} {}", status, reason);
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: {}\r\n\r\n{}",
      status, reason, body.size(), body);
}

// The answer to a client that speaks plain HTTP to the TLS port.
constexpr std::string_view kPlainHttpToTls =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
    "Content-Length: 48\r\n\r\nClient sent an HTTP request to an HTTPS server.\n";

// How long a TLS connection may take to say goodbye (close_notify) before
// it is closed anyway.
constexpr auto kTlsGoodbye = std::chrono::seconds(1);

}  // namespace

class Session;

class HttpServer::Impl {
 public:
  Impl(ServerOptions options, std::shared_ptr<const ServeMux> mux)
      : opts(std::move(options)),
        mux(std::move(mux)),
        acceptStrand(net::make_strand(ioc)),
        acceptor(acceptStrand),
        retryTimer(acceptStrand),
        workers(static_cast<std::size_t>(WorkerCount(opts.workerThreads))) {}

  ~Impl() { StopThreads(); }

  static int WorkerCount(int configured) {
    if (configured > 0) return configured;
    const unsigned n = std::thread::hardware_concurrency();
    return n * 2 < 4 ? 4 : static_cast<int>(n * 2);
  }

  Status Listen();
  Status ListenAndServe();
  Status Shutdown(utils::Duration deadline);
  void DoAccept();
  void OnAcceptReady();

  void Track(const std::shared_ptr<Session>& s);
  void Untrack(Session* s);
  void BeginRequest() EXCLUDES(mu) {
    utils::MutexLock lock(mu);
    ++busy;
  }
  void EndRequest() EXCLUDES(mu) {
    utils::MutexLock lock(mu);
    --busy;
    if (busy == 0) cv.SignalAll();
  }
  bool Closing() const { return closing.load(std::memory_order_acquire); }

  // A blocking route may run on the I/O thread that read its request while
  // another I/O thread stays free to serve every other connection; the
  // hand-over to a worker and back costs more than a cached scrape itself.
  bool TryRunInline() {
    int n = inlineBusy.load(std::memory_order_relaxed);
    while (n < inlineLimit) {
      if (inlineBusy.compare_exchange_weak(n, n + 1, std::memory_order_acquire)) return true;
    }
    return false;
  }
  void EndInline() { inlineBusy.fetch_sub(1, std::memory_order_release); }

  std::shared_ptr<const SecurityPolicy> Policy() const { return opts.security ? opts.security->Current() : nullptr; }

  void StopThreads() EXCLUDES(threadsMu) {
    utils::MutexLock lock(threadsMu);
    work.reset();
    ioc.stop();
    for (auto& t : ioThreads) {
      if (t.joinable()) t.join();
    }
    ioThreads.clear();
  }

  ServerOptions opts;
  std::shared_ptr<const ServeMux> mux;

  utils::Mutex mu;
  utils::CondVar cv;
  bool closed GUARDED_BY(mu) = false;  // Shutdown was called
  int busy GUARDED_BY(mu) = 0;         // requests being handled or answered
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions GUARDED_BY(mu);
  std::atomic<bool> closing{false};
  std::atomic<unsigned short> boundPort{0};
  // Blocking handlers running on I/O threads, at most one fewer than there are.
  const int inlineLimit = std::max(opts.ioThreads, 1) - 1;
  std::atomic<int> inlineBusy{0};
  // When accept last failed. A burst of failures ends after two quiet
  // seconds (twice the longest back-off), so descriptors that free up one at
  // a time under exhaustion do not turn every failure into a record of its
  // own. On acceptStrand.
  std::chrono::steady_clock::time_point lastAcceptError{};
  int acceptBackoffMs = 0;  // on acceptStrand

  net::io_context ioc;
  // Started by the serving thread, stopped by Shutdown.
  utils::Mutex threadsMu;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work GUARDED_BY(threadsMu);
  net::strand<net::io_context::executor_type> acceptStrand;
  tcp::acceptor acceptor;
  net::steady_timer retryTimer;
  std::vector<std::thread> ioThreads GUARDED_BY(threadsMu);
  net::thread_pool workers;
  // bcrypt checks of credentials not seen before: one thread, so a flood of
  // wrong passwords costs at most one CPU and never holds up the workers.
  net::thread_pool authWorker{1};
};

// Errors that end a connection in the normal course of things.
bool ExpectedEnd(beast::error_code ec) {
  return ec == net::error::eof || ec == bhttp::error::end_of_stream || ec == net::error::connection_reset ||
         ec == net::error::connection_aborted || ec == net::error::broken_pipe || ec == net::error::operation_aborted ||
         ec == net::error::bad_descriptor || ec == beast::error::timeout || ec == net::ssl::error::stream_truncated;
}

// One connection: reads requests one after another, hands each to its route
// and writes the answer. All of its state lives on its own strand.
class Session : public std::enable_shared_from_this<Session> {
 public:
  // tls: the policy whose TLS context the connection speaks, or null for
  // plain HTTP.
  Session(HttpServer::Impl& srv, tcp::socket socket, std::string remote, std::shared_ptr<const SecurityPolicy> tls)
      : srv_(srv),
        stream_(std::move(socket)),
        remote_(std::move(remote)),
        reader_(srv.opts.headerLimit, srv.opts.bodyLimit, remote_),
        tlsPolicy_(std::move(tls)),
        firstDeadline_(std::chrono::steady_clock::now() + srv.opts.headerTimeout) {}
  ~Session() { srv_.Untrack(this); }

  void Start() {
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] {
      if (self->tlsPolicy_) return self->DetectTls();
      self->DoRead();
    });
  }

  // Closes the connection unless a request is being handled; that one is
  // answered and the connection closed afterwards.
  void CloseIfIdle() {
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] {
      if (!self->processing_) self->Close();
    });
  }

 private:
  void DoRead() {
    if (srv_.Closing()) return Close();
    if (first_ || reader_.Buffered() > 0) return ReadRequest();
    // Between requests the connection may sit idle for a while; the header
    // time limit starts with the first byte of the next request.
    stream_.expires_after(srv_.opts.idleTimeout);
    stream_.async_read_some(reader_.Prepare(), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      if (ec) {
        self->fail(ec, "read from");
        return self->Close();
      }
      self->reader_.Commit(n);
      self->ReadRequest();
    });
  }

  // The whole request must arrive within the header time limit; for the
  // first request that limit counts from the connection, TLS handshake
  // included.
  void ReadRequest() {
    if (first_) {
      stream_.expires_at(firstDeadline_);
    } else {
      stream_.expires_after(srv_.opts.headerTimeout);
    }
    Advance();
  }

  // A TLS connection: its first bytes must be a TLS handshake record; a
  // client that speaks plain HTTP is told so and closed. The TLS state is
  // made only then, so a silent connection costs no more than a plain one.
  void DetectTls() {
    stream_.expires_at(firstDeadline_);
    hello_ = std::make_unique<beast::flat_buffer>(kHelloLimit);
    beast::async_detect_ssl(stream_.Tcp(), *hello_, [self = shared_from_this()](beast::error_code ec, bool tls) {
      if (ec) {
        self->fail(ec, "read from");
        return self->Close();
      }
      if (!tls) {
        self->hello_.reset();
        return self->WriteRaw(std::string(kPlainHttpToTls));
      }
      self->stream_.StartTls(*self->tlsPolicy_->tls);
      self->stream_.Ssl().async_handshake(net::ssl::stream_base::server, self->hello_->data(),
                                          [self](beast::error_code hec, std::size_t) {
                                            self->hello_.reset();
                                            if (hec) {
                                              self->fail(hec, "TLS handshake with");
                                              return self->Close();
                                            }
                                            self->tlsReady_ = true;
                                            self->DoRead();
                                          });
    });
  }

  // Where every I/O error of a connection is told. Ends that are part of a
  // connection's normal life (the peer closed or reset it, a time limit
  // passed, the server cancelled) stay silent; any other error reaches the
  // service log at debug.
  void fail(beast::error_code ec, std::string_view what) const {
    if (!ExpectedEnd(ec)) logger::Debugf("http: {} {}: {}", what, remote_, ec.message());
  }

  // Bytes of a TLS client hello read while telling TLS from plain HTTP.
  static constexpr std::size_t kHelloLimit = 4096;

  // Parses what has arrived, and reads more until the request is whole or
  // refused.
  void Advance() {
    switch (reader_.Next()) {
      case RequestReader::Step::kReady: stream_.expires_never(); return OnRequest();
      case RequestReader::Step::kRefuse: return WriteRaw(RawResponse(reader_.RefusalStatus()));
      case RequestReader::Step::kNeedMore: break;
    }
    stream_.async_read_some(reader_.Prepare(), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      // A closed, reset or timed-out connection ends without an answer.
      if (ec) {
        self->fail(ec, "read from");
        return self->Close();
      }
      self->reader_.Commit(n);
      self->Advance();
    });
  }

  void OnRequest() {
    auto req = std::make_shared<HttpRequest>(reader_.TakeRequest());
    keepAlive_ = reader_.KeepAlive();
    version_ = req->version;
    head_ = req->method == "HEAD";
    stream_state_.reset();
    policy_ = srv_.Policy();
    if (req->target == "*") {
      processing_ = true;
      srv_.BeginRequest();
      auto w = std::make_shared<ResponseWriter>();
      w->Header().Set("Content-Length", "0");
      return Write(std::move(w));
    }
    processing_ = true;
    srv_.BeginRequest();
    if (policy_ && policy_->auth) {
      const std::string_view authorization = req->header.Get("Authorization");
      switch (policy_->auth->Check(authorization)) {
        case BasicAuth::Verdict::kAllow: break;
        case BasicAuth::Verdict::kDeny: return Write(Unauthorized());
        case BasicAuth::Verdict::kVerify:
          net::post(srv_.authWorker, [self = shared_from_this(), req, auth = policy_->auth] {
            const bool ok = auth->Verify(req->header.Get("Authorization"));
            net::post(self->stream_.get_executor(), [self, req, ok] {
              if (!ok) return self->Write(Unauthorized());
              self->Dispatch(req);
            });
          });
          return;
      }
    }
    Dispatch(req);
  }

  static std::shared_ptr<ResponseWriter> Unauthorized() {
    auto w = std::make_shared<ResponseWriter>();
    WriteUnauthorized(*w);
    return w;
  }

  // Hands the request to its route: on this thread, or on a worker when the
  // route may block.
  void Dispatch(const std::shared_ptr<HttpRequest>& req) {
    Route route = srv_.mux->Match(*req);
    const bool onWorker = route.blocking && !srv_.TryRunInline();
    if (!onWorker) {
      auto w = std::make_shared<ResponseWriter>();
      RunHandler(route.handler, *req, *w);
      if (route.blocking) srv_.EndInline();
      return Write(std::move(w));
    }
    net::post(srv_.workers, [self = shared_from_this(), handler = std::move(route.handler), req]() mutable {
      auto w = std::make_shared<ResponseWriter>();
      RunHandler(handler, *req, *w);
      std::shared_ptr<Step> first;
      if (w->HasBodySource() && !self->head_) {
        // The first piece is made here, on the worker, so that the answer
        // starts with data instead of waiting for another hand-over.
        first = std::make_shared<Step>(RunStep(w->TakeBodySource()));
      }
      net::post(self->stream_.get_executor(), [self, w, first]() mutable { self->Write(std::move(w), first); });
    });
  }

  static void RunHandler(const Handler& handler, const HttpRequest& req, ResponseWriter& w) {
    try {
      handler(req, w);
    } catch (const std::exception& e) {
      logger::Errorf("http: panic serving {}: {}", req.remoteAddr, e.what());
      w = ResponseWriter();
      WriteError(w, "Internal Server Error", 500);
    } catch (...) {
      logger::Errorf("http: panic serving {}", req.remoteAddr);
      w = ResponseWriter();
      WriteError(w, "Internal Server Error", 500);
    }
  }

  // One step of a body producer: the producer, handed back with what the
  // step made (a worker runs it off the strand and posts it back).
  struct Step {
    std::unique_ptr<prom::BodyProducer> producer;
    std::vector<prom::ByteSlice> piece;
    Result<prom::BodyProducer::Progress> progress = prom::BodyProducer::Progress::More;
  };

  static Step RunStep(std::unique_ptr<prom::BodyProducer> producer) {
    Step step{std::move(producer), {}, prom::BodyProducer::Progress::More};
    try {
      step.progress = step.producer->Next(step.piece);
    } catch (const std::exception& e) {
      step.progress = Error::New(e.what());
    }
    return step;
  }

  void Write(std::shared_ptr<ResponseWriter> w, std::shared_ptr<Step> first = nullptr) {
    if ((first || w->HasBodySource()) && !head_) return WriteStreamed(std::move(w), std::move(first));
    auto res = std::make_shared<bhttp::response<bhttp::string_body>>();
    const bool keep = FillHead(*w, *res);
    const int status = w->StatusCode();
    const bool bodyless = status == 204 || status == 304 || (status >= 100 && status < 200);
    if (!bodyless && !w->HasBodySource()) {
      res->content_length(w->Body().size());
      if (!head_) res->body() = std::move(w->Body());
    }
    bhttp::async_write(stream_, *res, [self = shared_from_this(), res, keep](beast::error_code ec, std::size_t) {
      if (ec) self->fail(ec, "write to");
      self->FinishRequest(!ec && keep);
    });
  }

  // Status line and header fields; returns whether the connection stays open.
  template <typename Body>
  bool FillHead(ResponseWriter& w, bhttp::response<Body>& res) {
    res.version(11);
    res.result(static_cast<unsigned>(w.StatusCode()));
    for (const auto& [k, v] : w.HeaderFields().Fields()) {
      if (EqualFold(k, "Content-Length") || EqualFold(k, "Connection") || EqualFold(k, "Transfer-Encoding")) continue;
      res.insert(k, v);
    }
    if (!w.HeaderFields().Has("Date")) res.set(bhttp::field::date, HttpDate());
    if (policy_) {
      for (const auto& [k, v] : policy_->headers) {
        if (!w.HeaderFields().Has(k)) res.set(k, v);
      }
    }
    const bool keep = keepAlive_ && !srv_.Closing();
    res.keep_alive(keep);
    return keep;
  }

  void FinishRequest(bool keep) {
    processing_ = false;
    srv_.EndRequest();
    if (!keep) return Close();
    first_ = false;
    DoRead();
  }

  // A streamed body: HTTP/1.1 clients get it in chunks, HTTP/1.0
  // clients as a body that ends when the connection closes. `first` is the
  // producer's first step when a worker took it already.
  void WriteStreamed(std::shared_ptr<ResponseWriter> w, std::shared_ptr<Step> first) {
    auto st = std::make_shared<Streaming>();
    st->chunked = version_ >= 11;
    auto res = std::make_shared<bhttp::response<bhttp::empty_body>>();
    st->keep = FillHead(*w, *res) && st->chunked;
    res->keep_alive(st->keep);
    if (st->chunked) res->chunked(true);
    stream_state_ = st;
    // Anything the handler wrote before the producer goes first.
    if (!w->Body().empty()) Enqueue(prom::ByteSlice(std::move(w->Body())));
    if (first) {
      OnStep(std::move(*first));
    } else {
      st->producer = w->TakeBodySource();
    }
    auto sr = std::make_shared<bhttp::response_serializer<bhttp::empty_body>>(*res);
    st->writing = true;
    bhttp::async_write_header(stream_, *sr, [self = shared_from_this(), res, sr](beast::error_code ec, std::size_t) {
      self->stream_state_->writing = false;
      if (ec) {
        self->fail(ec, "write to");
        return self->EndStream(false);
      }
      self->Pump();
    });
  }

  // A streamed body in flight: its producer and the slices it made that
  // wait to be written.
  struct Streaming {
    std::unique_ptr<prom::BodyProducer> producer;  // null while a worker runs a step, and once complete
    std::vector<prom::ByteSlice> queue;            // to write next, in order
    int queuedPieces = 0;                          // steps whose slices are in the queue
    bool chunked = true;
    bool keep = false;
    bool complete = false;  // the producer made its last piece
    bool writing = false;
    bool failed = false;
    bool ended = false;
  };

  void Enqueue(prom::ByteSlice slice) {
    if (!slice.Empty()) stream_state_->queue.push_back(std::move(slice));
  }

  // Takes what a step made.
  void OnStep(Step step) {
    Streaming& st = *stream_state_;
    if (!step.progress.ok()) {
      logger::Errorf("http: answer to {} cut off: {}", remote_, step.progress.error());
      st.failed = true;
      return;
    }
    for (prom::ByteSlice& slice : step.piece) Enqueue(std::move(slice));
    ++st.queuedPieces;
    if (*step.progress == prom::BodyProducer::Progress::Complete) {
      st.complete = true;
    } else {
      st.producer = std::move(step.producer);
    }
  }

  // Runs producer steps while fewer than two pieces wait to be written: on
  // this thread when an I/O thread may do blocking work (TryRunInline),
  // otherwise on a worker, which posts the step back.
  void Produce() {
    Streaming& st = *stream_state_;
    while (st.producer && !st.failed && !st.ended && st.queuedPieces < 2) {
      if (!srv_.TryRunInline()) {
        net::post(srv_.workers,
                  [self = shared_from_this(), answer = stream_state_, producer = std::move(st.producer)]() mutable {
                    auto step = std::make_shared<Step>(RunStep(std::move(producer)));
                    net::post(self->stream_.get_executor(), [self, answer, step] {
                      // The step belongs to this answer only: the connection may have
                      // moved on to another one.
                      if (self->stream_state_ != answer || answer->ended) return;
                      self->OnStep(std::move(*step));
                      self->Pump();
                    });
                  });
        return;
      }
      Step step = RunStep(std::move(st.producer));
      srv_.EndInline();
      OnStep(std::move(step));
    }
  }

  // Writes what waits in the queue as one piece (one chunk), or the end of
  // the body, and makes the next pieces while it is written.
  void Pump() {
    Streaming& st = *stream_state_;
    if (st.writing || st.ended) return;
    if (st.queue.empty()) Produce();
    if (st.failed) return EndStream(false);
    if (st.queue.empty()) {
      if (!st.complete) return;  // a worker will call back
      if (!st.chunked) return EndStream(false);
      st.writing = true;
      net::async_write(stream_, net::buffer(kLastChunk),
                       [self = shared_from_this()](beast::error_code ec, std::size_t) {
                         self->stream_state_->writing = false;
                         if (ec) self->fail(ec, "write to");
                         self->EndStream(!ec && self->stream_state_->keep);
                       });
      return;
    }
    // Kept alive until the write completes: the slices and the chunk's size line.
    auto slices = std::make_shared<std::vector<prom::ByteSlice>>(std::move(st.queue));
    st.queue.clear();
    st.queuedPieces = 0;
    const bool last = st.complete;
    auto frame = std::make_shared<std::string>();
    std::vector<net::const_buffer> buffers;
    buffers.reserve(slices->size() + 2);
    if (st.chunked) {
      std::size_t size = 0;
      for (const prom::ByteSlice& slice : *slices) size += slice.Size();
      *frame = fmt::format("{:x}\r\n", size);
      buffers.push_back(net::buffer(*frame));
    }
    for (const prom::ByteSlice& slice : *slices) buffers.push_back(net::buffer(slice.View().data(), slice.Size()));
    // The end of the body goes out with the last piece.
    if (st.chunked) buffers.push_back(net::buffer(last ? kChunkEndAndLast : kChunkEnd));
    st.writing = true;
    net::async_write(stream_, buffers,
                     [self = shared_from_this(), slices, frame, last](beast::error_code ec, std::size_t) {
                       Streaming& s = *self->stream_state_;
                       s.writing = false;
                       if (ec) {
                         self->fail(ec, "write to");
                         return self->EndStream(false);
                       }
                       if (last) return self->EndStream(s.keep);
                       self->Pump();
                     });
    Produce();
  }

  void EndStream(bool keep) {
    Streaming& st = *stream_state_;
    st.ended = true;
    // A step still running on a worker finds the answer ended and is dropped.
    st.producer.reset();
    st.queue.clear();
    FinishRequest(keep && !st.failed);
  }

  static constexpr std::string_view kChunkEnd = "\r\n";
  static constexpr std::string_view kChunkEndAndLast = "\r\n0\r\n\r\n";
  static constexpr std::string_view kLastChunk = "0\r\n\r\n";

  void WriteRaw(std::string text) {
    auto buf = std::make_shared<std::string>(std::move(text));
    stream_.expires_after(srv_.opts.headerTimeout);
    net::async_write(stream_, net::buffer(*buf),
                     [self = shared_from_this(), buf](beast::error_code, std::size_t) { self->Close(); });
  }

  void Close() {
    if (closed_) return;
    closed_ = true;
    if (tlsReady_) {
      // TLS ends with close_notify, so the client can tell a whole answer
      // that ends with the connection from a cut one.
      stream_.expires_after(kTlsGoodbye);
      stream_.Ssl().async_shutdown([self = shared_from_this()](beast::error_code) { self->CloseSocket(); });
      return;
    }
    CloseSocket();
  }

  void CloseSocket() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.close();
  }

  HttpServer::Impl& srv_;
  ConnStream stream_;
  std::string remote_;
  RequestReader reader_;
  // Owns the TLS context of stream_, so it lives as long as the connection.
  std::shared_ptr<const SecurityPolicy> tlsPolicy_;
  std::unique_ptr<beast::flat_buffer> hello_;  // during the TLS handshake only
  std::chrono::steady_clock::time_point firstDeadline_;
  bool tlsReady_ = false;
  // The policy the current request was checked under; its headers go on
  // the answer.
  std::shared_ptr<const SecurityPolicy> policy_;
  std::shared_ptr<Streaming> stream_state_;
  unsigned version_ = 11;
  bool first_ = true;
  bool processing_ = false;
  bool keepAlive_ = false;
  bool head_ = false;
  bool closed_ = false;
};

void HttpServer::Impl::Track(const std::shared_ptr<Session>& s) {
  utils::MutexLock lock(mu);
  sessions.emplace(s.get(), s);
}

void HttpServer::Impl::Untrack(Session* s) {
  utils::MutexLock lock(mu);
  sessions.erase(s);
}

Status HttpServer::Impl::Listen() {
  // An IPv6 literal may come in brackets ("[::1]"), as addresses and ports are joined everywhere.
  const std::string host(utils::UnbracketHost(opts.address));
  const std::string hostPort = utils::JoinHostPort(host, opts.port);
  unsigned long port = 0;
  try {
    std::size_t used = 0;
    port = std::stoul(opts.port, &used);
    if (used != opts.port.size() || port > 65535) throw std::out_of_range("port");
  } catch (const std::exception&) {
    return Error::New(fmt::format("listen tcp: address {}: invalid port", hostPort));
  }
  beast::error_code ec;
  net::ip::address addr;
  if (host.empty()) {
    addr = net::ip::address_v4::any();
  } else {
    addr = net::ip::make_address(host, ec);
    if (ec) {
      tcp::resolver resolver(ioc);
      auto results = resolver.resolve(host, opts.port, ec);
      if (ec || results.empty()) {
        return Error::New(fmt::format("listen tcp: lookup {}: no such host", host));
      }
      addr = results.begin()->endpoint().address();
    }
  }
  const tcp::endpoint ep(addr, static_cast<unsigned short>(port));
  // Our own socket(2) call, so the descriptor is close-on-exec from birth.
  const int fd = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::FromErrno(errno, "listen tcp " + hostPort + ": socket");
  acceptor.assign(ep.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return Error::FromErrno(ec.value(), "listen tcp " + hostPort + ": socket");
  }
  acceptor.set_option(net::socket_base::reuse_address(true), ec);
  acceptor.bind(ep, ec);
  if (ec) {
    const int e = ec.value();
    acceptor.close(ec);
    return Error::FromErrno(e, "listen tcp " + hostPort + ": bind");
  }
  acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    const int e = ec.value();
    acceptor.close(ec);
    return Error::FromErrno(e, "listen tcp " + hostPort + ": listen");
  }
  acceptor.native_non_blocking(true, ec);
  boundPort.store(acceptor.local_endpoint(ec).port());
  return Status::Ok();
}

void HttpServer::Impl::DoAccept() {
  acceptor.async_wait(tcp::acceptor::wait_read, net::bind_executor(acceptStrand, [this](beast::error_code ec) {
                        if (ec == net::error::operation_aborted || !acceptor.is_open() || Closing()) return;
                        OnAcceptReady();
                      }));
}

void HttpServer::Impl::OnAcceptReady() {
  for (int i = 0; i < 64; ++i) {
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    const int fd =
        ::accept4(acceptor.native_handle(), reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      const int e = errno;
      if (e == EAGAIN || e == EWOULDBLOCK) break;
      if (e == EINTR || e == ECONNABORTED || e == EPROTO) continue;
      // Out of descriptors or memory: back off and keep the listener alive.
      acceptBackoffMs = acceptBackoffMs == 0 ? 5 : std::min(acceptBackoffMs * 2, 1000);
      const auto now = std::chrono::steady_clock::now();
      const bool newBurst = lastAcceptError == std::chrono::steady_clock::time_point{} ||
                            now - lastAcceptError >= std::chrono::seconds(2);
      lastAcceptError = now;
      if (newBurst) {
        logger::Errorf("http: Accept error: {}; retrying in {}ms", Error::FromErrno(e, "accept"), acceptBackoffMs);
      }
      retryTimer.expires_after(std::chrono::milliseconds(acceptBackoffMs));
      retryTimer.async_wait(net::bind_executor(acceptStrand, [this](beast::error_code tec) {
        if (tec || Closing()) return;
        OnAcceptReady();
      }));
      return;
    }
    acceptBackoffMs = 0;
    tcp::socket sock(net::make_strand(ioc));
    beast::error_code ec;
    const tcp protocol = sa.ss_family == AF_INET6 ? tcp::v6() : tcp::v4();
    sock.assign(protocol, fd, ec);
    if (ec) {
      ::close(fd);
      continue;
    }
    std::string remote;
    auto rep = sock.remote_endpoint(ec);
    if (!ec) remote = fmt::format("{}:{}", rep.address().to_string(), rep.port());
    sock.set_option(tcp::no_delay(true), ec);
    std::shared_ptr<const SecurityPolicy> policy = Policy();
    if (policy && !policy->tls) policy.reset();
    auto session = std::make_shared<Session>(*this, std::move(sock), std::move(remote), std::move(policy));
    Track(session);
    if (Closing()) {
      session->CloseIfIdle();
      continue;
    }
    session->Start();
  }
  DoAccept();
}

Status HttpServer::Impl::ListenAndServe() {
  {
    utils::MutexLock lock(mu);
    if (closed) return Error::From(kServerClosed);
  }
  if (Status st = Listen(); !st.ok()) return st;
  {
    utils::MutexLock threadsLock(threadsMu);
    {
      utils::MutexLock lock(mu);
      if (closed) {  // Shutdown came first: never start serving.
        beast::error_code ec;
        acceptor.close(ec);
        return Error::From(kServerClosed);
      }
    }
    work.emplace(ioc.get_executor());
    net::post(acceptStrand, [this] { DoAccept(); });
    for (int i = 0; i < (opts.ioThreads > 0 ? opts.ioThreads : 1); ++i) {
      ioThreads.emplace_back([this] {
        for (;;) {
          try {
            ioc.run();
            return;
          } catch (const std::exception& e) {
            logger::Errorf("http: I/O thread: {}", e.what());
          }
        }
      });
    }
  }
  utils::MutexLock lock(mu);
  while (!closed) cv.Wait(mu);
  return Error::From(kServerClosed);
}

Status HttpServer::Impl::Shutdown(utils::Duration deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  std::vector<std::shared_ptr<Session>> open;
  {
    utils::MutexLock lock(mu);
    closed = true;
    closing.store(true, std::memory_order_release);
    cv.SignalAll();
    for (auto& [ptr, weak] : sessions) {
      if (auto s = weak.lock()) open.push_back(std::move(s));
    }
  }
  net::post(acceptStrand, [this] {
    beast::error_code ec;
    acceptor.close(ec);
    retryTimer.cancel();
  });
  for (auto& s : open) s->CloseIfIdle();
  open.clear();
  {
    utils::MutexLock lock(mu);
    while (busy != 0) {
      if (!cv.WaitUntil(mu, until) && busy != 0) return Error::From(kDeadlineExceeded);
    }
  }
  StopThreads();
  return Status::Ok();
}

HttpServer::HttpServer(ServerOptions options, std::shared_ptr<const ServeMux> mux)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(mux))) {}

HttpServer::~HttpServer() = default;

Status HttpServer::ListenAndServe() {
  return impl_->ListenAndServe();
}

Status HttpServer::Shutdown(utils::Duration deadline) {
  return impl_->Shutdown(deadline);
}

unsigned short HttpServer::BoundPort() const {
  return impl_->boundPort.load();
}

}  // namespace mirebeck::http
