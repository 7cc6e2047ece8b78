/*
 * Turns two request headers into the answer's format, name escaping and compression. For Accept,
 * the header is split into parts, the parts are ranked, and the ranked list is walked until one
 * part selects a format; ContentType then writes that choice out as a header value.
 * Accept-Encoding goes through a separate, stricter parser that stops at the first syntax it does
 * not know, and its tokens are matched against the two encodings on offer. Parsed pieces are
 * string views into the header text, so that text must stay alive and unchanged until the
 * negotiating call returns. Malformed input never raises an error; it only leaves fewer candidates
 * or the defaults.
 */
#include "prom/negotiate.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "utils/ascii.h"

namespace mirebeck::prom {

namespace {

// One media range of the Accept header. The views point into the header text. A quality goes to q
// and is not kept in params, and a part without one counts as 1.
struct AcceptPart {
  std::string_view type;
  std::string_view subType;
  double q = 1.0;
  std::vector<std::pair<std::string_view, std::string_view>> params;

  // An absent key and a key with an empty value both give an empty view; callers that must tell
  // them apart also ask HasParam.
  std::string_view Param(std::string_view key) const {
    for (const auto& [k, v] : params) {
      if (k == key) return v;
    }
    return {};
  }
  bool HasParam(std::string_view key) const {
    for (const auto& [k, v] : params) {
      if (k == key) return true;
    }
    return false;
  }
};

std::string_view trimSpaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// Calls f for each piece of s between separators.
template <class F>
void split(std::string_view s, char sep, F&& f) {
  while (true) {
    const std::size_t pos = s.find(sep);
    // When no separator is left, pos is npos and substr clamps it to the end, so the last piece is
    // delivered before the return. Empty pieces are passed on too: "a;;b" gives "a", "" and "b",
    // and an empty text gives one empty piece.
    f(s.substr(0, pos));
    if (pos == std::string_view::npos) return;
    s.remove_prefix(pos + 1);
  }
}

// The decimal exponent of the leading digit of a decimal number text that
// holds only digits, one point and an exponent; 0 for a zero mantissa.
long decimalExponent(std::string_view s) {
  // For "0.001e5" the point is at 1 and the first nonzero digit at 4, so its place is -3, and with
  // the exponent 5 the result is 2, as in 100. For "123e400" it is 2 + 400 = 402.
  const std::size_t e = s.find_first_of("eE");
  const std::string_view mantissa = s.substr(0, e);
  long exp10 = 0;
  if (e != std::string_view::npos) {
    std::string_view digits = s.substr(e + 1);
    const bool neg = !digits.empty() && digits.front() == '-';
    if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
    // The cap keeps a very long exponent from overflowing while its sign, which is what the caller
    // needs, still decides the result.
    for (const char c : digits) exp10 = std::min(exp10 * 10 + (c - '0'), 100000L);
    if (neg) exp10 = -exp10;
  }
  const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
  for (std::size_t i = 0; i < mantissa.size(); ++i) {
    if (mantissa[i] == '.' || mantissa[i] == '0') continue;
    const long pos = i < point ? static_cast<long>(point - i) - 1 : -static_cast<long>(i - point);
    return pos + exp10;
  }
  return 0;
}

// A quality value in the syntax of an ordinary float parser: optional sign,
// then decimal digits with point and exponent, "inf", "infinity" or "nan"
// (any case), or a hexadecimal mantissa with a binary exponent. Anything
// else is quality 0; a value out of range is an infinity.
double parseQuality(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  double v = 0;
  if (utils::EqualFoldAscii(s, "inf") || utils::EqualFoldAscii(s, "infinity")) {
    v = std::numeric_limits<double>::infinity();
  } else if (utils::EqualFoldAscii(s, "nan")) {
    // Each comparison with NaN is false, so in the ranking such a part moves only by how specific
    // its type is.
    return std::numeric_limits<double>::quiet_NaN();
  } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    const std::string_view body = s.substr(2);
    if (body.find_first_of("pP") == std::string_view::npos) return 0;
    if (body.empty() || body.front() == '+' || body.front() == '-') return 0;
    auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::hex);
    if (ptr != body.data() + body.size()) return 0;
    if (ec == std::errc::result_out_of_range)
      v = std::numeric_limits<double>::infinity();
    else if (ec != std::errc())
      return 0;
  } else {
    // One sign is already gone. from_chars would accept another minus, and "--1" would come out as
    // 1 without this test.
    if (s.empty() || s.front() == '+' || s.front() == '-') return 0;
    // from_chars also reads "nan(...)" and "infinity" forms; only digits,
    // point and exponent are wanted here.
    for (const char c : s) {
      if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-')) return 0;
    }
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
    if (ptr != s.data() + s.size()) return 0;
    // from_chars leaves v untouched when the number does not fit, and reports too large and too
    // small alike. The exponent tells them apart: "1e400" becomes infinity and "1e-400" becomes 0.
    if (ec == std::errc::result_out_of_range) {
      v = decimalExponent(s) > 0 ? std::numeric_limits<double>::infinity() : 0;
    } else if (ec != std::errc()) {
      return 0;
    }
  }
  return negative ? -v : v;
}

// Keeps the parts in header order, since the ranking depends on it. An empty header gives one
// empty part, which is dropped for lack of a slash, so the list comes back empty.
std::vector<AcceptPart> parseAccept(std::string_view header) {
  std::vector<AcceptPart> parts;
  split(header, ',', [&](std::string_view raw) {
    const std::string_view part = trimSpaces(raw);
    AcceptPart a;
    bool first = true;
    bool keep = true;
    split(part, ';', [&](std::string_view piece) {
      if (!keep) return;
      if (first) {
        first = false;
        const std::size_t slash = piece.find('/');
        if (slash == std::string_view::npos) {
          a.type = trimSpaces(piece);
          if (a.type != "*") {
            keep = false;
            return;
          }
          a.subType = "*";
          return;
        }
        if (piece.find('/', slash + 1) != std::string_view::npos) {
          keep = false;
          return;
        }
        a.type = trimSpaces(piece.substr(0, slash));
        a.subType = trimSpaces(piece.substr(slash + 1));
        return;
      }
      const std::size_t eq = piece.find('=');
      if (eq == std::string_view::npos) return;
      const std::string_view key = trimSpaces(piece.substr(0, eq));
      const std::string_view value = piece.substr(eq + 1);
      if (key == "q") {
        // The value is passed untrimmed, unlike the other parameters, and parseQuality accepts no
        // spaces, so "q= 0.5" counts as 0.
        a.q = parseQuality(value);
        return;
      }
      // A repeated parameter overwrites the earlier value, so keys stay unique and the last one
      // wins.
      for (auto& [k, v] : a.params) {
        if (k == key) {
          v = trimSpaces(value);
          return;
        }
      }
      a.params.emplace_back(key, trimSpaces(value));
    });
    if (keep) parts.push_back(std::move(a));
  });
  return parts;
}

// The ranking test: a comes before b. Not a strict weak order.
bool comesFirst(const AcceptPart& a, const AcceptPart& b) {
  if (a.q > b.q) return true;
  if (a.type != "*" && b.type == "*") return true;
  if (a.subType != "*" && b.subType == "*") return true;
  return false;
}

// Insertion sort driven by comesFirst, for the order the ranking gives on
// short lists. Long lists (an unreasonably long header) are merged instead
// so that the cost stays O(n log n); both only ever move an element ahead of
// one it comes first to, so every element stays in place and in bounds.
void rankParts(std::vector<AcceptPart>& parts) {
  constexpr std::size_t kInsertionLimit = 12;
  if (parts.size() <= kInsertionLimit) {
    // std::sort requires a strict weak order, which comesFirst does not give. Here each part moves
    // left only past neighbours it beats and stops at the first it does not.
    for (std::size_t i = 1; i < parts.size(); ++i) {
      for (std::size_t j = i; j > 0 && comesFirst(parts[j], parts[j - 1]); --j) std::swap(parts[j], parts[j - 1]);
    }
    return;
  }
  // Each pass merges neighbouring runs of width parts into tmp. The runs cover the whole list,
  // with mid and hi clamped for a short last run, so each slot of tmp is refilled before the swap.
  std::vector<AcceptPart> tmp(parts.size());
  for (std::size_t width = 1; width < parts.size(); width *= 2) {
    for (std::size_t lo = 0; lo < parts.size(); lo += 2 * width) {
      const std::size_t mid = std::min(lo + width, parts.size());
      const std::size_t hi = std::min(lo + 2 * width, parts.size());
      std::size_t i = lo, j = mid, k = lo;
      // The right part is taken only when it comes first; otherwise the left one goes, which keeps
      // header order between equals.
      while (i < mid && j < hi)
        tmp[k++] = comesFirst(parts[j], parts[i]) ? std::move(parts[j++]) : std::move(parts[i++]);
      while (i < mid) tmp[k++] = std::move(parts[i++]);
      while (j < hi) tmp[k++] = std::move(parts[j++]);
    }
    parts.swap(tmp);
  }
}

// Accept-Encoding: token [ ";" "q=" quality ], separated by commas.
struct EncodingToken {
  std::string_view value;
  double q = 1.0;
};

bool isTokenChar(char c) {
  // Bytes from 0x80 up are rejected whether char is signed or not: they are negative in one case
  // and above 0x7F in the other.
  if (c <= ' ' || c >= 0x7F) return false;
  switch (c) {
    case '(':
    case ')':
    case '<':
    case '>':
    case '@':
    case ',':
    case ';':
    case ':':
    case '\\':
    case '"':
    case '[':
    case ']':
    case '?':
    case '=':
    case '{':
    case '}': return false;
    default: return true;
  }
}

std::string_view skipBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

// "0", "1", "0.ddd" or "1.ddd"; nullopt for anything else.
std::optional<double> expectQuality(std::string_view& s) {
  // Consumes what it reads from s, so the caller goes on right after the number.
  if (s.empty() || (s.front() != '0' && s.front() != '1')) return std::nullopt;
  double q = s.front() == '1' ? 1.0 : 0.0;
  s.remove_prefix(1);
  if (s.empty() || s.front() != '.') return q;
  s.remove_prefix(1);
  // Each digit adds a tenth of the weight of the one before: "0.75" is 0 + 7 * 0.1 + 5 * 0.01.
  double scale = 0.1;
  while (!s.empty() && s.front() >= '0' && s.front() <= '9') {
    q += (s.front() - '0') * scale;
    scale /= 10;
    s.remove_prefix(1);
  }
  return q;
}

// Appends to tokens, so several header fields add up to one list. On a syntax error the tokens
// already read stay and the rest of the field is ignored: "gzip;q=0.5, br;q=x, identity" yields
// only gzip.
void parseEncodingField(std::string_view s, std::vector<EncodingToken>& tokens) {
  while (true) {
    std::size_t n = 0;
    while (n < s.size() && (isTokenChar(s[n]) || s[n] == '/')) ++n;
    if (n == 0) return;
    EncodingToken token{s.substr(0, n), 1.0};
    s = skipBlanks(s.substr(n));
    if (!s.empty() && s.front() == ';') {
      s = skipBlanks(s.substr(1));
      if (s.substr(0, 2) != "q=") return;
      s.remove_prefix(2);
      auto q = expectQuality(s);
      if (!q) return;
      token.q = *q;
    }
    tokens.push_back(token);
    s = skipBlanks(s);
    if (s.empty() || s.front() != ',') return;
    s = skipBlanks(s.substr(1));
  }
}

}  // namespace

Negotiated NegotiateFormat(std::string_view accept) {
  Negotiated n;
  std::vector<AcceptPart> parts = parseAccept(accept);
  rankParts(parts);
  for (const AcceptPart& part : parts) {
    // Read before the format tests so that the selecting part's own scheme counts; among several,
    // the last one walked wins. HasParam keeps an absent parameter from changing the scheme,
    // whatever ParseScheme makes of an empty text.
    if (auto scheme = ParseScheme(part.Param("escaping")); scheme && part.HasParam("escaping")) {
      n.scheme = *scheme;
    }
    if (part.type == "application" && part.subType == "vnd.google.protobuf" &&
        part.Param("proto") == "io.prometheus.client.MetricFamily") {
      const std::string_view encoding = part.Param("encoding");
      if (encoding == "delimited") {
        n.format = Format::ProtoDelimited;
        return n;
      }
      // An encoding that matches none of the three names selects nothing, and the walk goes on to
      // the next part.
      if (encoding == "text") {
        n.format = Format::ProtoText;
        return n;
      }
      if (encoding == "compact-text") {
        n.format = Format::ProtoCompactText;
        return n;
      }
    }
    // A missing version is accepted, but an empty or different one is not.
    if (part.type == "text" && part.subType == "plain" &&
        (!part.HasParam("version") || part.Param("version") == "0.0.4")) {
      n.format = Format::Text;
      return n;
    }
  }
  return n;
}

std::string ContentType(const Negotiated& n) {
  std::string out;
  // The type, proto, encoding and version texts are the ones NegotiateFormat matches, so this
  // value sent back as an Accept header selects the same format. Change both together.
  switch (n.format) {
    case Format::Text: out = "text/plain; version=0.0.4; charset=utf-8"; break;
    case Format::ProtoDelimited:
      out = "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=delimited";
      break;
    case Format::ProtoText:
      out = "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=text";
      break;
    case Format::ProtoCompactText:
      out = "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=compact-text";
      break;
  }
  out += "; escaping=";
  out += SchemeName(n.scheme);
  return out;
}

ContentEncoding NegotiateEncoding(const std::vector<std::string_view>& acceptEncoding) {
  std::vector<EncodingToken> tokens;
  for (std::string_view field : acceptEncoding) parseEncodingField(field, tokens);
  // The order matters: a later offer needs a strictly higher quality, so identity wins ties.
  // "gzip, identity" and "*" both give identity, while "gzip" alone or "identity;q=0.5,
  // gzip;q=0.8" gives gzip.
  constexpr std::string_view kOffers[] = {"identity", "gzip"};
  std::string_view best = "identity";
  // Below the lowest quality a token can have, so that even a token with quality 0 is recorded.
  double bestQ = -1;
  for (std::string_view offer : kOffers) {
    for (const EncodingToken& token : tokens) {
      if (token.q > bestQ && (token.value == "*" || token.value == offer)) {
        bestQ = token.q;
        best = offer;
      }
    }
  }
  // With only "gzip;q=0" the loop leaves best at gzip although the client refused it; this test
  // catches that.
  if (bestQ == 0) return ContentEncoding::Identity;
  return best == "gzip" ? ContentEncoding::Gzip : ContentEncoding::Identity;
}

}  // namespace mirebeck::prom
