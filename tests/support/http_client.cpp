/*
 * Speaks HTTP/1.1 over one blocking loopback socket. SendRequest builds the text and Send writes
 * it; ReadResponse then parses the answer from buf_, calling Fill whenever more bytes are needed.
 * Bytes beyond one answer stay in buf_ for the next ReadResponse, so answers must be read in the
 * order of their requests. Fill sets eof_ once the stream ends, which is how PeerClosed tells a
 * close from a timeout.
 */
#include "support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace mirebeck::testing {

namespace {
// Header field names ignore case. The cast to unsigned char is needed because tolower is undefined
// for negative values other than EOF.
bool IEq(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}
}  // namespace

std::string HttpResponse::Header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (IEq(k, name)) return v;
  }
  return "";
}

bool HttpResponse::HasHeader(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (IEq(k, name)) return true;
  }
  return false;
}

HttpConnection::HttpConnection(unsigned short port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd_);
    // Marks the connection as failed for Connected and keeps the destructor from closing the
    // descriptor twice.
    fd_ = -1;
    return;
  }
  // Without TCP_NODELAY, a small write could be held back until earlier data is acknowledged,
  // which would slow or blur timing in tests.
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

HttpConnection::~HttpConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool HttpConnection::Send(const std::string& bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    // send may take only part of the bytes, so off advances by what was taken. MSG_NOSIGNAL turns
    // a write to a closed peer into an error instead of a SIGPIPE that would end the test program.
    ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

bool HttpConnection::SendRequest(const std::string& method, const std::string& target,
                                 const std::vector<std::pair<std::string, std::string>>& headers,
                                 const std::string& body) {
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  if (!body.empty()) req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  return Send(req);
}

// Appends one read to buf_ and returns true, or returns false when time runs out or the stream
// ends. Only the end of the stream or a failed recv sets eof_.
bool HttpConnection::Fill(std::chrono::steady_clock::time_point until) {
  if (eof_) return false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    // Less than a whole millisecond left counts as none. A negative value must not reach poll,
    // which would then wait without limit.
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }
}

std::optional<HttpResponse> HttpConnection::ReadResponse(std::chrono::milliseconds timeout, bool headRequest) {
  // One deadline covers the head and the body, so a peer that sends slowly cannot extend the wait
  // with each read.
  const auto until = std::chrono::steady_clock::now() + timeout;
  std::size_t end;
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
    if (!Fill(until)) return std::nullopt;
  }
  HttpResponse res;
  std::string head = buf_.substr(0, end);
  buf_.erase(0, end + 4);
  std::size_t lineEnd = head.find("\r\n");
  res.statusLine = head.substr(0, lineEnd);
  // In "HTTP/1.1 200 OK" the code starts at offset 9 and ends at 12, hence the least length of 12.
  // A shorter line leaves status at 0.
  if (res.statusLine.size() >= 12) res.status = std::atoi(res.statusLine.c_str() + 9);
  std::size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
  while (pos < head.size()) {
    std::size_t e = head.find("\r\n", pos);
    if (e == std::string::npos) e = head.size();
    std::string line = head.substr(pos, e - pos);
    pos = e + 2;
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string v = line.substr(colon + 1);
    while (!v.empty() && v.front() == ' ') v.erase(0, 1);
    res.headers.emplace_back(line.substr(0, colon), v);
  }
  // These answers have no body even when they carry a Content-Length, so waiting for one would run
  // into the timeout.
  if (headRequest || res.status == 204 || res.status == 304) return res;
  if (res.HasHeader("Content-Length")) {
    const std::size_t len = std::stoul(res.Header("Content-Length"));
    while (buf_.size() < len) {
      if (!Fill(until)) return std::nullopt;
    }
    res.body = buf_.substr(0, len);
    buf_.erase(0, len);
  } else if (IEq(res.Header("Transfer-Encoding"), "chunked")) {
    for (;;) {
      std::size_t le;
      while ((le = buf_.find("\r\n")) == std::string::npos) {
        if (!Fill(until)) return std::nullopt;
      }
      const std::size_t size = std::stoul(buf_.substr(0, le), nullptr, 16);
      // A chunk is its size line, the data and a line break. For "5\r\nhello\r\n", le is 1, so 1 +
      // 2 + 5 + 2 = 10 bytes are needed and the data starts at offset 3.
      while (buf_.size() < le + 2 + size + 2) {
        if (!Fill(until)) return std::nullopt;
      }
      res.body += buf_.substr(le + 2, size);
      buf_.erase(0, le + 2 + size + 2);
      if (size == 0) break;
    }
  } else {
    while (Fill(until)) {
    }
    res.body = buf_;
    buf_.clear();
  }
  return res;
}

// Data that arrives while waiting is kept in buf_ and the wait goes on; a false from Fill without
// eof_ means the time ran out.
bool HttpConnection::PeerClosed(std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!eof_) {
    if (!Fill(until) && !eof_) return false;
  }
  return true;
}

std::optional<HttpResponse> SendHttpRequest(unsigned short port, const std::string& method, const std::string& target,
                                            const std::vector<std::pair<std::string, std::string>>& headers,
                                            std::chrono::milliseconds timeout) {
  HttpConnection c(port);
  if (!c.Connected()) return std::nullopt;
  if (!c.SendRequest(method, target, headers)) return std::nullopt;
  return c.ReadResponse(timeout, method == "HEAD");
}

}  // namespace mirebeck::testing
