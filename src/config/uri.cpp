/*
 * Checks a URI by cutting it up from left to right: scheme, query, authority, path.
 * ParseRequestUri keeps the part still to be read in rest, a view into the caller's text, and
 * returns at the first broken rule with an error that quotes the whole input. ValidateURI adds
 * only the test of the scheme, so a bare path parses but is refused there.
 */
#include "config/uri.h"

#include <fmt/format.h>

#include "utils/ascii.h"
#include "utils/quote.h"

namespace mirebeck::config {

namespace {

// The first bad percent escape ("%zz", "%4", "%"), or empty when all are good.
std::string_view BadEscape(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // Two characters must follow the percent sign. In "a%4" i is 1 and i + 2 equals the size, so
    // the escape is bad; substr stops at the end and returns "%4".
    if (i + 2 >= s.size() || !utils::IsHexDigit(s[i + 1]) || !utils::IsHexDigit(s[i + 2])) return s.substr(i, 3);
    i += 2;
  }
  return {};
}

// Characters a host name may hold besides letters, digits and non-ASCII
// bytes: the unreserved and sub-delimiter sets, the port colon, the IPv6
// brackets and percent escapes.
bool HostChar(char c) {
  if (utils::IsAsciiAlpha(c) || utils::IsAsciiDigit(c) || static_cast<unsigned char>(c) >= 0x80) return true;
  return std::string_view("-._~!$&'()*+,;=:[]%<>\"").find(c) != std::string_view::npos;
}

bool UserinfoChar(char c) {
  if (utils::IsAsciiAlpha(c) || utils::IsAsciiDigit(c)) return true;
  return std::string_view("-._~!$&'()*+,;=:%@").find(c) != std::string_view::npos;
}

}  // namespace

Result<RequestUri> ParseRequestUri(std::string_view text) {
  auto fail = [&](std::string_view reason) {
    return Error::New(fmt::format("parse {}: {}", utils::Quote(text), reason));
  };
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return fail("invalid control character in URL");
  }
  if (text.empty()) return fail("empty url");

  RequestUri uri;
  std::string_view rest = text;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (utils::IsAsciiAlpha(c)) continue;
    if (utils::IsAsciiDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return fail("missing protocol scheme");
      for (char s : text.substr(0, i))
        uri.scheme.push_back(s >= 'A' && s <= 'Z' ? static_cast<char>(s - 'A' + 'a') : s);
      rest = text.substr(i + 1);
    }
    break;
  }
  if (const std::size_t q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);

  if (!rest.starts_with('/')) {
    // "mailto:x" and the like: an opaque URI is a URI all the same.
    if (!uri.scheme.empty()) return uri;
    return fail("invalid URI for request");
  }
  if (!uri.scheme.empty() && rest.starts_with("//")) {
    rest.remove_prefix(2);
    const std::size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    // The last '@' ends the userinfo, because UserinfoChar lets '@' through: "a@b@h" has host "h".
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
      for (char c : authority.substr(0, at)) {
        if (!UserinfoChar(c)) return fail("invalid userinfo");
      }
      authority.remove_prefix(at + 1);
    }
    std::string_view port;
    if (authority.starts_with('[')) {
      const std::size_t close = authority.find(']');
      if (close == std::string_view::npos) return fail("missing ']' in host");
      // Colons inside the brackets belong to the address: "[::1]:80" gives port ":80", "[::1]" an
      // empty one.
      port = authority.substr(close + 1);
      if (!port.empty() && port[0] != ':') return fail(fmt::format("invalid port {} after host", utils::Quote(port)));
    } else if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
      port = authority.substr(colon);
    }
    // Skips the leading colon; a colon with no digits after it passes.
    for (char c : port.substr(port.empty() ? 0 : 1)) {
      if (!utils::IsAsciiDigit(c)) return fail(fmt::format("invalid port {} after host", utils::Quote(port)));
    }
    for (char c : authority) {
      if (!HostChar(c)) return fail(fmt::format("invalid character {} in host name", utils::Quote(std::string(1, c))));
    }
    // HostChar accepts a lone percent sign, so the digits after it are checked here.
    if (std::string_view bad = BadEscape(authority); !bad.empty()) {
      return fail(fmt::format("invalid URL escape {}", utils::Quote(bad)));
    }
    uri.host = std::string(authority);
  }
  if (std::string_view bad = BadEscape(rest); !bad.empty()) {
    return fail(fmt::format("invalid URL escape {}", utils::Quote(bad)));
  }
  uri.path = std::string(rest);
  return uri;
}

Status ValidateURI(std::string_view text) {
  auto uri = ParseRequestUri(text);
  if (!uri.ok()) return Error::Wrapped(fmt::format("invalid URI format: {}", uri.error().Message()), uri.error());
  if (uri->scheme != "http" && uri->scheme != "https") {
    return Error::New(fmt::format("unsupported scheme: {}", uri->scheme));
  }
  return Status::Ok();
}

}  // namespace mirebeck::config
