// Quoting helpers shared by the log formats and the JSON answers.
#pragma once

#include <string>
#include <string_view>

namespace mirebeck::utils {

// Double-quoted text with backslash escapes: \a \b \f \n \r \t \v \\ \",
// \xNN for bytes that are not valid UTF-8, \uNNNN or \UNNNNNNNN for runes
// that are not printable; printable runes are kept as they are.
std::string Quote(std::string_view s);
void AppendQuoted(std::string& out, std::string_view s);

// A JSON string literal (with the quotes): ", \ and control characters
// escaped, <, > and & written as \u003c, \u003e and \u0026, U+2028 and
// U+2029 escaped, invalid UTF-8 replaced by U+FFFD.
std::string JsonString(std::string_view s);
void AppendJsonString(std::string& out, std::string_view s);

}  // namespace mirebeck::utils
