// e2e_scrape_client: sequential keep-alive scrapes of one URL on loopback,
// for the end-to-end benchmark (bench/e2e/e2e.py).
//
//   e2e_scrape_client --port P [--path /metrics] [--count N] [--warmup N]
//                     [--gzip] [--save FILE]
//
// Sends N requests one after another on one connection (reconnecting only
// when the server closes it) and times each from the first byte sent to the
// last byte of the body received. Bodies are read by Content-Length or as
// chunked transfer coding. Every answer is checked: status 200, a complete
// body, a text body that starts like the exposition format, or with
// --gzip a body with Content-Encoding gzip whose members all decompress
// (checked after timing, for the first answer and the saved one). Prints one
// JSON object; the exit status is 1 when any scrape failed.
#include <arpa/inet.h>
#include <libdeflate.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The defaults stand for flags that were not given. Port 0 is no usable port, so main refuses it
// and --port is in effect required; an empty save means no file is written.
struct Options {
  int port = 0;
  std::string path = "/metrics";
  int count = 200;
  int warmup = 10;
  bool gzip = false;
  std::string save;
};

// One parsed answer. Chunk framing is already removed from body, but a gzip coding is not: the
// bytes stay compressed until check() unpacks them. contentEncoding is kept in lower case.
struct Answer {
  int status = 0;
  std::string contentEncoding;
  bool close = false;
  std::string body;
};

// A blocking HTTP/1.x client over one socket. The socket outlives a round trip, so bytes read past
// one answer stay in buf_ for the next; this works only if parseHead consumes each body to its
// exact end.
class Connection {
 public:
  explicit Connection(int port) : port_(port) {}
  ~Connection() { Close(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // May be called repeatedly. Unread bytes are dropped with the socket, since they must not be
  // taken for the start of an answer on the next connection.
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    buf_.clear();
    pos_ = 0;
  }

  // One request and its answer; an error text on failure.
  std::optional<std::string> RoundTrip(const std::string& request, Answer& out) {
    // A connection is opened only when none is held. After an error return the socket may still be
    // open in the middle of an answer, so the caller has to call Close() before the next round
    // trip, as main does.
    if (fd_ < 0 && !connect()) return "connect: " + std::string(std::strerror(errno));
    if (!sendAll(request)) return "send: " + std::string(std::strerror(errno));
    // take() appends to the body, so a reused Answer must be emptied first.
    out = Answer{};
    std::string head;
    if (!readHead(head)) return "connection closed before the answer's header";
    if (auto err = parseHead(head, out)) return err;
    // The body has been copied out by now, so closing loses nothing; the next call reconnects.
    if (out.close) Close();
    return std::nullopt;
  }

 private:
  bool connect() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port_));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      // Close() may overwrite errno, which RoundTrip still needs for its error text.
      const int e = errno;
      Close();
      errno = e;
      return false;
    }
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return true;
  }

  // send() may accept part of the data, so the view shrinks by what was taken until nothing is
  // left. MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE
  // that would end the process.
  bool sendAll(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Appends more bytes to buf_; false at end of stream or on error.
  bool fill() {
    // The buffer is reset only when all of it has been read. Otherwise the unread part must stay
    // in place, because pos_ points into it.
    if (pos_ > 0 && pos_ == buf_.size()) {
      buf_.clear();
      pos_ = 0;
    }
    const std::size_t used = buf_.size();
    // Makes 64 KiB of room behind the unread bytes and then trims to what arrived: with 200 bytes
    // held and 1000 received, the size goes to 65736 and back to 1200. A failed read trims to the
    // old size, so no filler is taken for data.
    buf_.resize(used + (1 << 16));
    for (;;) {
      const ssize_t n = ::recv(fd_, buf_.data() + used, 1 << 16, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        buf_.resize(used);
        return false;
      }
      buf_.resize(used + static_cast<std::size_t>(n));
      return true;
    }
  }

  bool readHead(std::string& head) {
    for (;;) {
      // The search starts again at pos_ after each read, so a blank line split over two reads is
      // still found.
      const std::size_t end = buf_.find("\r\n\r\n", pos_);
      if (end != std::string::npos) {
        // The head keeps its closing empty line, which is what ends the field loop in parseHead.
        head.assign(buf_, pos_, end + 4 - pos_);
        pos_ = end + 4;
        return true;
      }
      if (!fill()) return false;
    }
  }

  // Takes exactly n body bytes.
  bool take(std::size_t n, std::string& out) {
    // Draining the buffer before each fill() lets fill() reuse it, so it does not grow with the
    // body. For n = 100000 with 300 bytes buffered, 300 are copied, 99700 remain, and further
    // reads follow until the buffer covers the rest.
    while (buf_.size() - pos_ < n) {
      const std::size_t have = buf_.size() - pos_;
      out.append(buf_, pos_, have);
      n -= have;
      pos_ = buf_.size();
      if (!fill()) return false;
    }
    out.append(buf_, pos_, n);
    pos_ += n;
    return true;
  }

  // Reads up to the next CRLF and steps over it without storing it; an empty result is therefore a
  // blank line.
  bool line(std::string& out) {
    for (;;) {
      const std::size_t end = buf_.find("\r\n", pos_);
      if (end != std::string::npos) {
        out.assign(buf_, pos_, end - pos_);
        pos_ = end + 2;
        return true;
      }
      if (!fill()) return false;
    }
  }

  // Field names and the values compared here ignore case. The cast to unsigned char is needed
  // because std::tolower is undefined for negative char values.
  static std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  }

  // Parses the header fields and then also reads the body from the connection, since the fields
  // decide where it ends: chunked first, then Content-Length, else the end of the stream.
  std::optional<std::string> parseHead(const std::string& head, Answer& out) {
    if (head.compare(0, 9, "HTTP/1.1 ") != 0 && head.compare(0, 9, "HTTP/1.0 ") != 0) return "malformed status line";
    // The version prefix is 9 characters long, so the code starts at offset 9; atoi stops at the
    // space in "200 OK".
    out.status = std::atoi(head.c_str() + 9);
    // Optional, because a length of 0 is a complete empty body, while no length at all means
    // reading until the server closes.
    std::optional<std::size_t> length;
    bool chunked = false;
    std::size_t p = head.find("\r\n") + 2;
    while (p < head.size()) {
      const std::size_t e = head.find("\r\n", p);
      if (e == p) break;
      const std::string_view field(head.data() + p, e - p);
      p = e + 2;
      const std::size_t colon = field.find(':');
      if (colon == std::string_view::npos) return "malformed header field";
      const std::string name = lower(field.substr(0, colon));
      std::string_view value = field.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      if (name == "content-length") length = std::strtoull(std::string(value).c_str(), nullptr, 10);
      if (name == "transfer-encoding" && lower(value).find("chunked") != std::string::npos) chunked = true;
      if (name == "content-encoding") out.contentEncoding = lower(value);
      if (name == "connection" && lower(value) == "close") out.close = true;
    }
    if (chunked) {
      for (;;) {
        std::string size;
        if (!line(size)) return "connection closed inside a chunked body";
        // Chunk sizes are hexadecimal: "1f4" is 500 bytes. Parsing stops at the first other
        // character, so an extension after ";" is ignored.
        const std::size_t n = std::strtoull(size.c_str(), nullptr, 16);
        // The zero chunk is followed by optional trailer lines and a blank one. They must be
        // consumed too, or the next answer's head would begin with them.
        if (n == 0) {
          std::string trailer;
          do {
            if (!line(trailer)) return "connection closed inside the trailer";
          } while (!trailer.empty());
          break;
        }
        if (!take(n, out.body)) return "connection closed inside a chunk";
        std::string crlf;
        // The chunk's data is followed by a bare CRLF; anything before it means the size and the
        // data disagree.
        if (!line(crlf) || !crlf.empty()) return "malformed chunk end";
      }
    } else if (length) {
      out.body.reserve(*length);
      if (!take(*length, out.body)) return "connection closed inside the body";
    } else {
      while (fill()) {
      }
      out.body.assign(buf_, pos_, std::string::npos);
      pos_ = buf_.size();
      // The end of the stream marked the end of this body, so the socket cannot carry another
      // request.
      out.close = true;
    }
    return std::nullopt;
  }

  int port_;
  int fd_ = -1;
  std::string buf_;
  std::size_t pos_ = 0;
};

// Decompresses every gzip member of data; false when one is broken.
bool gunzipAll(std::string_view data, std::string& out) {
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  if (d == nullptr) return false;
  // An empty input counts as broken, as it holds no member.
  bool ok = !data.empty();
  std::vector<char> buf(1 << 20);
  while (ok && !data.empty()) {
    std::size_t in = 0, produced = 0;
    const libdeflate_result r =
        libdeflate_gzip_decompress_ex(d, data.data(), data.size(), buf.data(), buf.size(), &in, &produced);
    // The output size is not known beforehand. Nothing has been consumed or appended yet, so the
    // same member is tried again with twice the room: a 5 MiB member passes at 8 MiB, after 1, 2
    // and 4.
    if (r == LIBDEFLATE_INSUFFICIENT_SPACE) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (r != LIBDEFLATE_SUCCESS) ok = false;
    out.append(buf.data(), produced);
    // Moves on to the next member, if bytes remain.
    data.remove_prefix(in);
  }
  libdeflate_free_decompressor(d);
  return ok;
}

// Returns nothing when the answer is good. deep asks for full decompression; otherwise a gzip body
// is only checked for its two magic bytes.
std::optional<std::string> check(const Options& o, const Answer& a, bool deep) {
  if (a.status != 200) return "status " + std::to_string(a.status);
  if (a.body.empty()) return "empty body";
  if (o.gzip) {
    if (a.contentEncoding != "gzip") return "no Content-Encoding gzip";
    if (deep) {
      std::string plain;
      if (!gunzipAll(a.body, plain)) return "gzip body does not decompress";
      if (plain.compare(0, 7, "# HELP ") != 0) return "decompressed body is not the text format";
    } else if (static_cast<unsigned char>(a.body[0]) != 0x1f || static_cast<unsigned char>(a.body[1]) != 0x8b) {
      return "body is not gzip";
    }
  } else {
    if (!a.contentEncoding.empty()) return "unexpected Content-Encoding " + a.contentEncoding;
    if (a.body.compare(0, 7, "# HELP ") != 0) return "body is not the text format";
  }
  return std::nullopt;
}

double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  // Nearest rank.
  std::size_t rank = static_cast<std::size_t>(p / 100.0 * static_cast<double>(sorted.size()) + 0.999999);
  // The rank counts from 1. For 3 samples, p50 gives 1.5, rounded up to rank 2, the middle one;
  // the clamp keeps the index valid at either end.
  rank = std::clamp<std::size_t>(rank, 1, sorted.size());
  return sorted[rank - 1];
}

int usage() {
  std::fprintf(stderr,
               "usage: e2e_scrape_client --port P [--path /metrics] [--count N] [--warmup N] [--gzip] [--save FILE]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    // Runs only after the flag's name has matched, because of the && in the chain below. A missing
    // value gives null, so the chain falls through to usage().
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (a == "--gzip") {
      o.gzip = true;
    } else if (a == "--port" && (v = next())) {
      o.port = std::atoi(v);
    } else if (a == "--path" && (v = next())) {
      o.path = v;
    } else if (a == "--count" && (v = next())) {
      o.count = std::atoi(v);
    } else if (a == "--warmup" && (v = next())) {
      o.warmup = std::atoi(v);
    } else if (a == "--save" && (v = next())) {
      o.save = v;
    } else {
      return usage();
    }
  }
  // atoi gives 0 for text that is no number, so a bad port or count ends here too, while a warmup
  // of 0 is allowed.
  if (o.port <= 0 || o.count <= 0 || o.warmup < 0) return usage();

  std::string request = "GET " + o.path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(o.port) +
                        "\r\nUser-Agent: mirebeck-e2e-bench\r\nAccept: */*\r\n";
  if (o.gzip) request += "Accept-Encoding: gzip\r\n";
  request += "\r\n";

  Connection conn(o.port);
  std::vector<double> ms;
  ms.reserve(static_cast<std::size_t>(o.count));
  int failures = 0;
  std::string firstFailure;
  std::size_t bytes = 0;
  Answer a;
  for (int i = 0; i < o.warmup + o.count; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    auto err = conn.RoundTrip(request, a);
    const auto t1 = std::chrono::steady_clock::now();
    // Runs after t1, so decompression is not in the timings. With 10 warm-up rounds, rounds 0 and
    // 10 are checked in full, and round 10 is the one saved.
    if (!err) err = check(o, a, i == 0 || i == o.warmup);
    if (err) {
      ++failures;
      if (firstFailure.empty()) firstFailure = *err;
      // The stream position is unknown after a failure, so the next round starts on a new
      // connection.
      conn.Close();
      continue;
    }
    // Warm-up rounds leave no timing, but their failures were counted above and still set the exit
    // status.
    if (i < o.warmup) continue;
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    bytes = a.body.size();
    if (i == o.warmup && !o.save.empty()) {
      std::FILE* f = std::fopen(o.save.c_str(), "wb");
      // fclose is checked as well, because buffered data may fail to be written only then.
      if (f == nullptr || std::fwrite(a.body.data(), 1, a.body.size(), f) != a.body.size() || std::fclose(f) != 0) {
        std::fprintf(stderr, "cannot write %s\n", o.save.c_str());
        return 1;
      }
    }
  }
  std::vector<double> sorted = ms;
  std::sort(sorted.begin(), sorted.end());
  double sum = 0;
  for (double x : ms) sum += x;
  std::string escaped;
  // The text can contain a Content-Encoding value sent by the server, so quotes and backslashes
  // are escaped to keep the JSON string intact.
  for (char c : firstFailure) {
    if (c == '"' || c == '\\') escaped.push_back('\\');
    escaped.push_back(c);
  }
  std::printf(
      "{\"count\": %zu, \"failures\": %d, \"first_failure\": \"%s\", \"body_bytes\": %zu, \"p50_ms\": %.4f, "
      "\"p99_ms\": %.4f, \"mean_ms\": %.4f, \"min_ms\": %.4f, \"max_ms\": %.4f}\n",
      ms.size(), failures, escaped.c_str(), bytes, percentile(sorted, 50), percentile(sorted, 99),
      ms.empty() ? 0.0 : sum / static_cast<double>(ms.size()), sorted.empty() ? 0.0 : sorted.front(),
      sorted.empty() ? 0.0 : sorted.back());
  return failures == 0 ? 0 : 1;
}
