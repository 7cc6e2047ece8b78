/*
 * Turns a Record into one of the two line forms of the service log. The start-up form sorts the
 * fields by key and quotes values where needed; the file form keeps the given order, quotes
 * nothing and leaves errors out. Both take the text of a value from FieldText, and neither keeps
 * state between calls.
 */
#include "logger/line_format.h"

#include <algorithm>

#include <fmt/format.h>

#include "logger/time_format.h"
#include "utils/quote.h"
#include "utils/utf8.h"

namespace mirebeck::logger {

namespace {

// Bytes outside ASCII match no range, so such text gets quoted. Empty text passes as bare: an
// empty value is written as "key=" with nothing after it, unlike in CollectorLog.
bool IsBare(std::string_view s) {
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
    if (!ok) return false;
  }
  return true;
}

void AppendValue(std::string& out, std::string_view v) {
  if (IsBare(v)) {
    out.append(v);
  } else {
    utils::AppendQuoted(out, v);
  }
}

// ANSI foreground colours for the escape sequences of FormatStartupLine: 31 red, 33 yellow, 36
// cyan, 37 white.
int LevelColour(Level level) {
  switch (level) {
    case Level::Panic:
    case Level::Fatal:
    case Level::Error: return 31;
    case Level::Warn: return 33;
    case Level::Info: return 36;
    case Level::Debug:
    case Level::Trace: return 37;
  }
  return 37;
}

// Pads to `width` characters (runes, not bytes) with trailing spaces.
void AppendPadded(std::string& out, std::string_view s, std::size_t width) {
  out.append(s);
  std::size_t runes = 0;
  for (std::size_t i = 0; i < s.size();) {
    // Advances by at least one byte, so the loop ends even if a decoded size were 0.
    i += std::max<std::size_t>(1, utils::DecodeRune(s, i).size);
    ++runes;
  }
  // Longer text is left uncut, and the test keeps the unsigned subtraction from wrapping. At width
  // 44, "héllo" has 6 bytes but 5 runes and gets 39 spaces.
  if (runes < width) out.append(width - runes, ' ');
}

// The pointers refer to the caller's vector, which must outlive the result and stay unchanged
// meanwhile. Sorting pointers avoids copying the fields.
std::vector<const Field*> SortedByKey(const std::vector<Field>& fields) {
  std::vector<const Field*> sorted;
  sorted.reserve(fields.size());
  for (const auto& f : fields) sorted.push_back(&f);
  std::stable_sort(sorted.begin(), sorted.end(), [](const Field* a, const Field* b) { return a->key < b->key; });
  return sorted;
}

// Text, integer, truth-value and time fields belong in the log file; errors
// and anything else stay out of it.
bool InFileLine(const FieldValue& v) {
  return !std::holds_alternative<Error>(v);
}

}  // namespace

std::string FieldText(const FieldValue& v) {
  struct Visitor {
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(std::int64_t i) const { return fmt::format("{}", i); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(const utils::TimePoint& t) const { return ReadableTime(t); }
    std::string operator()(const Error& e) const { return e.Message(); }
  };
  return std::visit(Visitor{}, v);
}

std::string FormatStartupLine(const Record& r, bool colour) {
  std::string line;
  const auto sorted = SortedByKey(r.fields);
  if (colour) {
    const int c = LevelColour(r.level);
    // Four letters keep the level column even: WARNING becomes WARN and DEBUG becomes DEBU.
    fmt::format_to(std::back_inserter(line), "\x1b[{}m{}\x1b[0m ", c, LevelWordUpper(r.level).substr(0, 4));
    std::string_view msg = r.message;
    // Drops one final line break, which would otherwise separate the message from its padding and
    // fields.
    if (!msg.empty() && msg.back() == '\n') msg.remove_suffix(1);
    AppendPadded(line, msg, 44);
    line.push_back(' ');
    for (const Field* f : sorted) {
      fmt::format_to(std::back_inserter(line), " \x1b[{}m{}\x1b[0m=", c, f->key);
      AppendValue(line, FieldText(f->value));
    }
    line.push_back('\n');
    return line;
  }
  line = "level=";
  line.append(LevelWord(r.level));
  // An empty message leaves out the whole msg part, not just its value.
  if (!r.message.empty()) {
    line.append(" msg=");
    AppendValue(line, r.message);
  }
  for (const Field* f : sorted) {
    line.push_back(' ');
    line.append(f->key);
    line.push_back('=');
    AppendValue(line, FieldText(f->value));
  }
  line.push_back('\n');
  return line;
}

// The line follows the template
//   "[%levelname%] %time%  [%filename%:%lineno%]: %extends% %message%\n"
// but is built piece by piece, so a message or value that happens to contain
// a placeholder word is written as it is.
std::string FormatFileLine(const Record& r) {
  std::string line;
  line.reserve(96 + r.message.size());
  line.push_back('[');
  line.append(LevelWordUpper(r.level));
  line.append("] ");
  AppendRfc3339(line, r.time, Fraction::Nanos);
  line.append("  ");
  if (r.caller != nullptr) {
    fmt::format_to(std::back_inserter(line), "[{}:{}]", r.caller->file_name(), r.caller->line());
  }
  // Written with or without a caller, so the colon is there in both cases.
  line.append(": ");
  for (const Field& f : r.fields) {
    if (!InFileLine(f.value)) continue;
    line.append(f.key);
    line.push_back('=');
    line.append(FieldText(f.value));
    line.push_back(' ');
  }
  // Each field already ends in a space, so this one makes two before the message: "a=1  message".
  // Without fields the two spaces follow the colon.
  line.push_back(' ');
  line.append(r.message);
  line.push_back('\n');
  return line;
}

}  // namespace mirebeck::logger
