/*
 * Tests whether a name can be written bare and, if not, rewrites it one code point at a time. The
 * public tests and the escaper share one character rule, so a name that passes the test for its
 * kind is left alone under every scheme. That rule depends on position and kind, which is why the
 * escaping loop tracks whether it is at the first code point.
 */
#include "prom/escape.h"

#include "utils/utf8.h"

namespace mirebeck::prom {

namespace {

bool isLetterOrUnderscore(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool isDigit(char32_t c) {
  return c >= '0' && c <= '9';
}

// Whether code point c may stand at position `first` (or later) of a
// classic name of the given kind.
bool isClassicRune(char32_t c, bool first, NameKind kind) {
  if (isLetterOrUnderscore(c)) return true;
  if (c == ':') return kind == NameKind::Metric;
  return !first && isDigit(c);
}

bool isClassic(std::string_view name, NameKind kind) {
  // An empty name is not classic, so it reaches the escaping loop: Values writes it as "U__",
  // Underscores and Dots as nothing.
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    // Bytes suffice here: UTF-8 encodes every non-ASCII character in bytes of 0x80 and up, none of
    // them classic.
    if (!isClassicRune(static_cast<unsigned char>(name[i]), i == 0, kind)) return false;
  }
  return true;
}

void appendHex(std::string& out, char32_t v) {
  constexpr char kHex[] = "0123456789abcdef";
  // Eight hex digits hold any 32-bit value. They are produced lowest first, then reversed: 0x2e
  // gives 'e', '2' and is written "2e".
  char buf[8];
  int n = 0;
  do {
    buf[n++] = kHex[v & 0xF];
    v >>= 4;
  } while (v != 0);
  while (n > 0) out.push_back(buf[--n]);
}

}  // namespace

std::string_view SchemeName(EscapingScheme scheme) {
  switch (scheme) {
    case EscapingScheme::AllowUtf8: return "allow-utf-8";
    case EscapingScheme::Underscores: return "underscores";
    case EscapingScheme::Dots: return "dots";
    case EscapingScheme::Values: return "values";
  }
  return "underscores";
}

std::optional<EscapingScheme> ParseScheme(std::string_view name) {
  if (name == "allow-utf-8") return EscapingScheme::AllowUtf8;
  if (name == "underscores") return EscapingScheme::Underscores;
  if (name == "dots") return EscapingScheme::Dots;
  if (name == "values") return EscapingScheme::Values;
  return std::nullopt;
}

bool IsClassicMetricName(std::string_view name) {
  return isClassic(name, NameKind::Metric);
}
bool IsClassicLabelName(std::string_view name) {
  return isClassic(name, NameKind::Label);
}

void AppendEscapedName(std::string& out, std::string_view name, EscapingScheme scheme, NameKind kind) {
  if (scheme == EscapingScheme::AllowUtf8 || isClassic(name, kind)) {
    out.append(name);
    return;
  }
  if (scheme == EscapingScheme::Values) out.append("U__");
  std::size_t pos = 0;
  bool first = true;
  while (pos < name.size()) {
    const utils::DecodedRune d = utils::DecodeRune(name, pos);
    const char32_t c = d.rune;
    // A leading digit is not classic: "1a" becomes "_a", "__a" or "U___31_a".
    const bool classic = isClassicRune(c, first, kind);
    switch (scheme) {
      case EscapingScheme::Underscores:
        if (classic) {
          out.push_back(static_cast<char>(c));
        } else {
          out.push_back('_');
        }
        break;
      case EscapingScheme::Dots:
        // Must precede the classic test, which also accepts '_'. "a_b.c" becomes "a__b_dot_c".
        if (c == '_') {
          out.append("__");
        } else if (c == '.') {
          out.append("_dot_");
        } else if (classic) {
          out.push_back(static_cast<char>(c));
        } else {
          out.append("__");
        }
        break;
      case EscapingScheme::Values:
        // Doubled because a single '_' opens a hex code: "a_b.c" becomes "U__a__b_2e_c".
        if (c == '_') {
          out.append("__");
        } else if (classic) {
          out.push_back(static_cast<char>(c));
        } else {
          out.push_back('_');
          appendHex(out, c);
          out.push_back('_');
        }
        break;
      case EscapingScheme::AllowUtf8: break;
    }
    pos += d.size;
    first = false;
  }
}

std::string EscapeName(std::string_view name, EscapingScheme scheme, NameKind kind) {
  std::string out;
  out.reserve(name.size() + 8);
  AppendEscapedName(out, name, scheme, kind);
  return out;
}

}  // namespace mirebeck::prom
