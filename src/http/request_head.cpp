/*
 * Decides from the header section alone whether a request may go on. CheckRequestHead walks the
 * fields once, refusing a bad Host value at once and collecting Transfer-Encoding fields into one
 * Codings. Framing is judged after the loop, because fields may come in any order and the verdict
 * depends on their combination. The small parsers below consume a string_view from the front, so
 * each one starts where the last stopped.
 */
#include "http/request_head.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <string_view>

#include "http/headers.h"
#include "utils/ascii.h"

namespace mirebeck::http {

namespace {

namespace bhttp = boost::beast::http;

bool IsUnreserved(char c) {
  return utils::IsAsciiAlpha(c) || utils::IsAsciiDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool IsSubDelim(char c) {
  return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos;
}
bool IsTchar(char c) {
  return utils::IsAsciiAlpha(c) || utils::IsAsciiDigit(c) ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// reg-name (which also covers IPv4address): unreserved characters,
// sub-delimiters and percent escapes.
bool ValidRegName(std::string_view s) {
  // An empty name passes, so an empty Host value is accepted.
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (IsUnreserved(c) || IsSubDelim(c)) continue;
    if (c != '%' || i + 2 >= s.size() || !utils::IsHexDigit(s[i + 1]) || !utils::IsHexDigit(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

// What an IP-literal holds between its brackets: an IPv6 address or
// "v" 1*HEXDIG "." 1*( unreserved / sub-delims / ":" ).
bool ValidIpLiteral(std::string_view s) {
  // No IPv6 address starts with "v", so the first character settles which form applies.
  if (!s.empty() && (s[0] == 'v' || s[0] == 'V')) {
    const std::size_t dot = s.find('.', 1);
    // Refuses a missing dot, no hex digits before it (dot == 1) and nothing after it.
    if (dot == std::string_view::npos || dot == 1 || dot + 1 == s.size()) return false;
    if (!std::all_of(s.begin() + 1, s.begin() + static_cast<std::ptrdiff_t>(dot), utils::IsHexDigit)) return false;
    return std::all_of(s.begin() + static_cast<std::ptrdiff_t>(dot) + 1, s.end(),
                       [](char c) { return IsUnreserved(c) || IsSubDelim(c) || c == ':'; });
  }
  char text[INET6_ADDRSTRLEN];
  // inet_pton needs a terminated string, and INET6_ADDRSTRLEN already counts the terminator, so
  // equal length is too long.
  if (s.size() >= sizeof text) return false;
  std::copy(s.begin(), s.end(), text);
  text[s.size()] = '\0';
  in6_addr addr{};
  return ::inet_pton(AF_INET6, text, &addr) == 1;
}

// host [ ":" port ] with port = *DIGIT (RFC 3986, section 3.2).
bool ValidHost(std::string_view v) {
  std::string_view port;
  // Brackets are handled first because the address inside holds colons of its own. For "[::1]:80",
  // close is 4, the literal is "::1" and port is ":80".
  if (v.starts_with('[')) {
    const std::size_t close = v.find(']');
    if (close == std::string_view::npos || !ValidIpLiteral(v.substr(1, close - 1))) return false;
    port = v.substr(close + 1);
    if (!port.empty() && port.front() != ':') return false;
  } else {
    // Cutting at the first colon refuses an unbracketed "::1": the name is empty, but the port
    // part still holds a colon.
    const std::size_t colon = v.find(':');
    if (colon != std::string_view::npos) port = v.substr(colon);
    if (!ValidRegName(v.substr(0, colon))) return false;
  }
  // port still includes its colon, hence the + 1, which needs the empty test before it. "host:"
  // passes, and the number's range is not checked.
  return port.empty() || std::all_of(port.begin() + 1, port.end(), utils::IsAsciiDigit);
}

// What the Transfer-Encoding fields of a request say, read as one list.
struct Codings {
  int count = 0;
  int chunked = 0;
  bool lastIsChunked = false;  // the final coding is "chunked", without parameters
  // Once false it stays false, so one malformed field spoils the whole list.
  bool valid = true;
};

void SkipSpace(std::string_view& s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
}

// Returns false and leaves s unchanged when no token starts here, so the caller can try another
// form.
bool TakeToken(std::string_view& s, std::string_view& token) {
  std::size_t n = 0;
  while (n < s.size() && IsTchar(s[n])) ++n;
  token = s.substr(0, n);
  s.remove_prefix(n);
  return n > 0;
}

bool TakeQuoted(std::string_view& s) {
  if (!s.starts_with('"')) return false;
  for (std::size_t i = 1; i < s.size(); ++i) {
    // Unsigned, so that bytes from 0x80 up are not mistaken for control characters.
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') {
      s.remove_prefix(i + 1);
      return true;
    }
    if (c == '\\') {
      // Steps over the escaped byte, so an escaped quote does not end the string; a backslash at
      // the very end fails.
      if (++i == s.size()) return false;
      const auto e = static_cast<unsigned char>(s[i]);
      if (e != '\t' && (e < 0x20 || e == 0x7f)) return false;
      continue;
    }
    if (c != '\t' && (c < 0x20 || c == 0x7f)) return false;
  }
  return false;
}

// transfer-coding = token *( OWS ";" OWS token BWS "=" BWS ( token / quoted-string ) ),
// as elements of a comma-separated list that may hold empty elements.
void AddCodings(std::string_view v, Codings& out) {
  // Each round takes one list element and ends at a comma or the end of v. TakeToken consumes at
  // least one character, so the loop always advances.
  for (;;) {
    while (!v.empty() && (v.front() == ',' || v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    if (v.empty()) return;
    std::string_view name;
    if (!TakeToken(v, name)) {
      out.valid = false;
      return;
    }
    bool parameters = false;
    for (;;) {
      SkipSpace(v);
      if (!v.starts_with(';')) break;
      v.remove_prefix(1);
      SkipSpace(v);
      std::string_view param;
      if (!TakeToken(v, param)) {
        out.valid = false;
        return;
      }
      SkipSpace(v);
      if (!v.starts_with('=')) {
        out.valid = false;
        return;
      }
      v.remove_prefix(1);
      SkipSpace(v);
      if (!TakeToken(v, param) && !TakeQuoted(v)) {
        out.valid = false;
        return;
      }
      parameters = true;
    }
    // Two codings without a comma between them, as in "gzip chunked", are malformed.
    if (!v.empty() && v.front() != ',') {
      out.valid = false;
      return;
    }
    const bool chunked = EqualFold(name, "chunked");
    ++out.count;
    if (chunked) ++out.chunked;
    // Overwritten by each element, so after all fields it describes the final one. "chunked, gzip"
    // and "chunked;a=b" both leave it false.
    out.lastIsChunked = chunked && !parameters;
  }
}

}  // namespace

int CheckRequestHead(const BeastRequest& head) {
  int hosts = 0;
  bool contentLength = false;
  bool transferEncoding = false;
  Codings codings;
  for (const auto& f : head) {
    switch (f.name()) {
      case bhttp::field::host:
        ++hosts;
        if (!ValidHost(f.value())) return 400;
        break;
      case bhttp::field::content_length: contentLength = true; break;
      case bhttp::field::transfer_encoding:
        transferEncoding = true;
        AddCodings(f.value(), codings);
        break;
      default: break;
    }
  }
  // HTTP/1.0 may omit Host, but two Host fields are refused in any version.
  if (hosts > 1 || (hosts == 0 && head.version() >= 11)) return 400;
  if (!transferEncoding) return 0;
  // A body whose length cannot be told for certain is never read: the bytes
  // that follow could be taken for a request of their own.
  if (head.version() < 11 || contentLength || !codings.valid || !codings.lastIsChunked || codings.chunked > 1) {
    return 400;
  }
  // Exactly one "chunked" is left here and it comes last, so a higher count means another coding
  // was applied before it: "gzip, chunked" counts 2 and gives 501.
  return codings.count > 1 ? 501 : 0;
}

}  // namespace mirebeck::http
