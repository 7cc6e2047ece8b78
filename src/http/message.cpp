/*
 * Fills an HttpRequest from a parsed Beast message, then lets ParseTarget derive path and query
 * from the copied target. The query is cut off before percent-decoding, so an encoded "?" stays in
 * the path.
 */
#include "http/message.h"

#include "utils/ascii.h"

namespace mirebeck::http {

// rawQuery is written only when the target has a "?", so pass it in empty. On false the outputs
// may be partly filled.
bool ParseTarget(std::string_view target, std::string& path, std::string& rawQuery) {
  std::string_view rest = target;
  const auto schemeEnd = rest.find("://");
  if (!rest.empty() && rest.front() != '/' && schemeEnd != std::string_view::npos) {
    rest.remove_prefix(schemeEnd + 3);
    const auto slash = rest.find_first_of("/?");
    if (slash == std::string_view::npos) {
      rest = "/";
    } else {
      rest.remove_prefix(slash);
      if (rest.front() == '?') {
        rawQuery = std::string(rest.substr(1));
        path = "/";
        return true;
      }
    }
  }
  if (rest.empty() || rest.front() != '/') return false;
  const auto q = rest.find('?');
  std::string_view rawPath = rest.substr(0, q);
  if (q != std::string_view::npos) rawQuery = std::string(rest.substr(q + 1));
  path.clear();
  path.reserve(rawPath.size());
  for (std::size_t i = 0; i < rawPath.size(); ++i) {
    if (rawPath[i] != '%') {
      path.push_back(rawPath[i]);
      continue;
    }
    // Both digits must exist: "/a%2" has size 4 and i = 2, so it fails.
    if (i + 2 >= rawPath.size()) return false;
    const int hi = utils::HexDigitValue(rawPath[i + 1]);
    const int lo = utils::HexDigitValue(rawPath[i + 2]);
    if (hi < 0 || lo < 0) return false;
    // "%2F" gives 2 * 16 + 15 = 47, a "/" no longer distinguishable from a separator.
    path.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

bool FromMessage(BeastRequest& msg, std::string remoteAddr, HttpRequest& req) {
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  req.version = msg.version();
  for (const auto& f : msg) req.header.Add(f.name_string(), f.value());
  req.body = std::move(msg.body());
  req.remoteAddr = std::move(remoteAddr);
  if (req.target == "*") return req.method == "OPTIONS";
  return ParseTarget(req.target, req.path, req.rawQuery);
}

}  // namespace mirebeck::http
