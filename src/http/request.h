// HttpRequest: one parsed HTTP request as handlers see it.
#pragma once

#include <string>

#include "http/headers.h"

namespace mirebeck::http {

struct HttpRequest {
  std::string method;     // as sent, e.g. "GET"
  std::string target;     // the request target as sent
  std::string path;       // the target's path, percent-decoded
  std::string rawQuery;   // the target's query, without "?"
  unsigned version = 11;  // 10 for HTTP/1.0, 11 for HTTP/1.1
  Headers header;
  std::string body;
  std::string remoteAddr;  // "ip:port" of the peer
};

}  // namespace mirebeck::http
