// ServeMux: routes a request path to a handler.
//
// A pattern without a trailing "/" matches only that path; a pattern with one
// matches the whole subtree, the longest pattern winning, so "/" catches
// every path nothing else takes. A path that is not in canonical form
// (doubled slashes, "." or ".." elements) is answered with a permanent
// redirect to its canonical form, keeping the query; a path that names a
// subtree without its trailing slash is redirected to the subtree.
// Unmatched paths get "404 page not found". Read-only once serving starts.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "http/handler.h"
#include "utils/result.h"

namespace mirebeck::http {

struct Route {
  Handler handler;
  // The handler may block (reads files, runs commands): it never takes the
  // last free I/O thread; it runs on a worker thread instead.
  bool blocking = false;
};

class ServeMux {
 public:
  // Fails for an empty pattern, one without a leading "/", or one mounted twice.
  Status Handle(const std::string& pattern, Handler handler, bool blocking = false);

  // The route that answers the request: its own handler, or a redirect or
  // 404 answer (never blocking).
  Route Match(const HttpRequest& req) const;

 private:
  const Route* Lookup(const std::string& path) const;
  std::map<std::string, Route, std::less<>> routes_;
};

// The canonical form of a request path (see the class comment).
std::string CleanRequestPath(std::string_view path);

// Escapes a path for a Location header: bytes outside the unreserved set and
// "$&+,/:;=@" are written as %XX.
std::string EscapePath(std::string_view path);

// Writes a redirect: Location, the status, and for GET and HEAD a short HTML
// body with Content-Type "text/html; charset=utf-8".
void Redirect(const HttpRequest& req, ResponseWriter& w, const std::string& url, int status);

}  // namespace mirebeck::http
