/*
 * Chooses the route for a request from a map of patterns. Match first redirects a path that is not
 * canonical, then one that lacks the slash of a mounted subtree, and only then asks Lookup. Both
 * redirects build their target with EscapePath and answer through Redirect, whose HTML body needs
 * HtmlEscape as well.
 */
#include "http/mux.h"

#include "utils/path.h"

namespace mirebeck::http {

std::string CleanRequestPath(std::string_view p) {
  if (p.empty()) return "/";
  // Declared outside the branch because p is made to view it and is still read below.
  std::string withRoot;
  if (p.front() != '/') {
    withRoot = "/";
    withRoot.append(p);
    p = withRoot;
  }
  std::string np = utils::CleanPath(p);
  // The trailing slash tells a subtree from a single path, so it is put back after cleaning. The
  // root is left out, as it would become "//".
  if (p.back() == '/' && np != "/") np.push_back('/');
  return np;
}

std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (char ch : path) {
    // Plain char may be signed; without the cast a byte such as 0xC3 could give a negative index
    // into kHex. As unsigned it yields "%C3".
    const auto c = static_cast<unsigned char>(ch);
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_' || c == '.' || c == '~' || c == '$' || c == '&' || c == '+' || c == ',' || c == '/' ||
                      c == ':' || c == ';' || c == '=' || c == '@';
    if (keep) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

namespace {
// Quotes are escaped too, because Redirect puts the result inside a quoted attribute.
std::string HtmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '"': out += "&#34;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string StatusText(int status) {
  switch (status) {
    case 301: return "Moved Permanently";
    case 308: return "Permanent Redirect";
    default: return "Found";
  }
}
}  // namespace

void Redirect(const HttpRequest& req, ResponseWriter& w, const std::string& url, int status) {
  w.Header().Set("Location", url);
  const bool withBody = req.method == "GET" || req.method == "HEAD";
  if (withBody) w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(status);
  if (withBody) (void)w.Write("<a href=\"" + HtmlEscape(url) + "\">" + StatusText(status) + "</a>.\n");
}

Status ServeMux::Handle(const std::string& pattern, Handler handler, bool blocking) {
  // Refusing empty patterns here is what lets Lookup call pattern.back().
  if (pattern.empty() || pattern.front() != '/') return Error::New("http: invalid pattern " + pattern);
  if (routes_.count(pattern) != 0) return Error::New("http: multiple registrations for " + pattern);
  routes_.emplace(pattern, Route{std::move(handler), blocking});
  return Status::Ok();
}

// An exact match wins; otherwise the longest prefix ending in "/" does. With "/", "/a/" and
// "/a/b/" mounted, "/a/b/c" takes "/a/b/" (length 5 over 3 and 1). Returns null when nothing fits.
const Route* ServeMux::Lookup(const std::string& path) const {
  if (auto it = routes_.find(path); it != routes_.end()) return &it->second;
  const Route* best = nullptr;
  std::size_t bestLen = 0;
  for (const auto& [pattern, route] : routes_) {
    if (pattern.back() != '/') continue;
    if (path.size() >= pattern.size() && path.compare(0, pattern.size(), pattern) == 0 && pattern.size() > bestLen) {
      best = &route;
      bestLen = pattern.size();
    }
  }
  return best;
}

Route ServeMux::Match(const HttpRequest& req) const {
  if (req.method != "CONNECT") {
    std::string clean = CleanRequestPath(req.path);
    if (clean != req.path) {
      std::string url = EscapePath(clean);
      // The path was decoded and has to be escaped again, while the query was kept raw and goes
      // back as it came.
      if (!req.rawQuery.empty()) url += "?" + req.rawQuery;
      // The lambda holds its own copy of url, since it runs after Match has returned.
      return Route{[url](const HttpRequest& r, ResponseWriter& w) { Redirect(r, w, url, 301); }, false};
    }
  }
  // "/x" when only the subtree "/x/" is mounted: send the client there.
  if (req.path.empty() || req.path.back() != '/') {
    const std::string withSlash = req.path + "/";
    // A handler mounted at exactly "/x" takes precedence over the redirect to "/x/".
    if (routes_.count(req.path) == 0 && routes_.count(withSlash) != 0) {
      std::string url = EscapePath(withSlash);
      if (!req.rawQuery.empty()) url += "?" + req.rawQuery;
      return Route{[url](const HttpRequest& r, ResponseWriter& w) { Redirect(r, w, url, 301); }, false};
    }
  }
  if (const Route* r = Lookup(req.path)) return *r;
  return Route{[](const HttpRequest&, ResponseWriter& w) { NotFound(w); }, false};
}

}  // namespace mirebeck::http
