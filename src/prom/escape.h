// Name escaping: the classic name tests and the four schemes that turn other
// metric and label names into names a scraper can read.
//
// Metric names and label names have different classic sets: ":" is classic in
// metric names only, so a label name holding it is escaped (or quoted under
// allow-utf-8) like any other non-classic name.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mirebeck::prom {

enum class EscapingScheme { AllowUtf8, Underscores, Dots, Values };

// "allow-utf-8", "underscores", "dots" or "values".
std::string_view SchemeName(EscapingScheme scheme);
// The scheme of exactly one of the four names; nothing for any other text.
std::optional<EscapingScheme> ParseScheme(std::string_view name);

// [a-zA-Z_:][a-zA-Z0-9_:]*
bool IsClassicMetricName(std::string_view name);
// [a-zA-Z_][a-zA-Z0-9_]*
bool IsClassicLabelName(std::string_view name);

enum class NameKind { Metric, Label };

// Appends the name as the scheme writes it: classic names and every name
// under allow-utf-8 unchanged, other names transformed code point by code
// point (an invalid byte counts as U+FFFD).
void AppendEscapedName(std::string& out, std::string_view name, EscapingScheme scheme, NameKind kind);
std::string EscapeName(std::string_view name, EscapingScheme scheme, NameKind kind);

}  // namespace mirebeck::prom
