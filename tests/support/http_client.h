// A small blocking HTTP/1.1 client for tests: one connection, requests in
// sequence, answers read by Content-Length or until the peer closes.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mirebeck::testing {

struct HttpResponse {
  int status = 0;
  std::string statusLine;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The first value of a header field (case-insensitive), or "".
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
};

class HttpConnection {
 public:
  // Connects to 127.0.0.1:port; Connected() tells whether it worked.
  explicit HttpConnection(unsigned short port);
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  bool Connected() const { return fd_ >= 0; }
  // Sends raw bytes.
  bool Send(const std::string& bytes);
  // Sends a request with a Host header and the given extra fields.
  bool SendRequest(const std::string& method, const std::string& target,
                   const std::vector<std::pair<std::string, std::string>>& headers = {}, const std::string& body = "");
  // Reads one answer; nullopt on timeout or a closed connection.
  std::optional<HttpResponse> ReadResponse(std::chrono::milliseconds timeout = std::chrono::seconds(10),
                                           bool headRequest = false);
  // True when the peer has closed the connection (reads end of stream)
  // within the timeout.
  bool PeerClosed(std::chrono::milliseconds timeout);
  int Fd() const { return fd_; }

 private:
  bool Fill(std::chrono::steady_clock::time_point until);
  int fd_ = -1;
  std::string buf_;
  bool eof_ = false;
};

// One request on a fresh connection.
std::optional<HttpResponse> SendHttpRequest(unsigned short port, const std::string& method, const std::string& target,
                                            const std::vector<std::pair<std::string, std::string>>& headers = {},
                                            std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace mirebeck::testing
