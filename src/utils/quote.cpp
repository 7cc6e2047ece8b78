/*
 * Writes text as a quoted literal, in one form for messages and one for JSON. AppendQuoted and
 * AppendJsonString walk the input alike: bytes below 0x80 are handled one at a time, anything else
 * is decoded as a rune and either copied unchanged or escaped through AppendHex. Both append to
 * out, and Quote and JsonString wrap them to return a new string.
 */
#include "utils/quote.h"

#include "utils/utf8.h"

namespace mirebeck::utils {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes the lowest digits * 4 bits of v, highest digit first and padded with zeros: 0x1f gives
// "1f" with 2 digits and "001f" with 4.
void AppendHex(std::string& out, unsigned long v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(v >> shift) & 0xF]);
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      // Each continue in the switch goes on with the while loop, so i must already have moved past
      // the byte.
      switch (c) {
        case '\a': out += "\\a"; continue;
        case '\b': out += "\\b"; continue;
        case '\f': out += "\\f"; continue;
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        case '\t': out += "\\t"; continue;
        case '\v': out += "\\v"; continue;
        case '\\': out += "\\\\"; continue;
        case '"': out += "\\\""; continue;
        default: break;
      }
      if (c < 0x20 || c == 0x7F) {
        out += "\\x";
        AppendHex(out, c, 2);
      } else {
        out.push_back(static_cast<char>(c));
      }
      continue;
    }
    DecodedRune d = DecodeRune(s, i);
    // Size 1 marks a byte that does not decode. A replacement rune properly encoded in the text is
    // longer and is treated below like any other rune.
    if (d.rune == kRuneError && d.size == 1) {
      out += "\\x";
      AppendHex(out, c, 2);
      i += 1;
      continue;
    }
    if (IsPrintRune(d.rune)) {
      out.append(s.substr(i, d.size));
    } else if (d.rune < 0x10000) {
      out += "\\u";
      AppendHex(out, d.rune, 4);
    } else {
      out += "\\U";
      AppendHex(out, d.rune, 8);
    }
    i += d.size;
  }
  out.push_back('"');
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(out, s);
  return out;
}

void AppendJsonString(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      switch (c) {
        case '"': out += "\\\""; continue;
        case '\\': out += "\\\\"; continue;
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        case '\t': out += "\\t"; continue;
        case '\b': out += "\\b"; continue;
        case '\f': out += "\\f"; continue;
        case '<':
        case '>':
        case '&':
          out += "\\u00";
          AppendHex(out, c, 2);
          continue;
        default: break;
      }
      // Unlike in AppendQuoted, 0x7F is written as it stands, since JSON demands escapes only for
      // control characters below 0x20.
      if (c < 0x20) {
        out += "\\u00";
        AppendHex(out, c, 2);
      } else {
        out.push_back(static_cast<char>(c));
      }
      continue;
    }
    DecodedRune d = DecodeRune(s, i);
    if (d.rune == kRuneError && d.size == 1) {
      out += "\\ufffd";
      i += 1;
      continue;
    }
    // JSON allows these two line separators unescaped, but JavaScript before ES2019 did not accept
    // them inside string literals.
    if (d.rune == 0x2028 || d.rune == 0x2029) {
      out += "\\u";
      AppendHex(out, d.rune, 4);
    } else {
      out.append(s.substr(i, d.size));
    }
    i += d.size;
  }
  out.push_back('"');
}

std::string JsonString(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendJsonString(out, s);
  return out;
}

}  // namespace mirebeck::utils
