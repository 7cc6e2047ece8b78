/*
 * Builds one line of key=value text per record and hands it to a writer, standard output unless
 * the caller gave another. Log drops records below the minimum level, then puts the time in front
 * of what FormatBody returns. FormatBody turns each attribute value into text first and quotes
 * that text only where a reader could not split the line otherwise.
 */
#include "logger/collector_log.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <mutex>

#include <fmt/format.h>

#include "logger/time_format.h"
#include "utils/file.h"
#include "utils/list_text.h"
#include "utils/quote.h"
#include "utils/utf8.h"

namespace mirebeck::logger {

namespace {

// Decides at the first character that would blur the line. Empty text counts too, so it shows as
// "" and not as nothing after the equals sign. ASCII is tested byte by byte, the rest rune by
// rune.
bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c == ' ' || c == '=' || c == '"' || c < 0x20 || c == 0x7F) return true;
      ++i;
      continue;
    }
    utils::DecodedRune d = utils::DecodeRune(s, i);
    // A decoding error of size 1 is a malformed byte. A replacement character that really stands
    // in the text has a larger size and goes on to the next test.
    if (d.rune == utils::kRuneError && d.size == 1) return true;
    if (utils::IsSpaceRune(d.rune) || !utils::IsPrintRune(d.rune)) return true;
    i += d.size;
  }
  return false;
}

void AppendText(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) {
    utils::AppendQuoted(out, s);
  } else {
    out.append(s);
  }
}

// The shortest text that reads back as the same double, in exponent form when
// the decimal exponent is below -4 or at least 6: 0.5, 123456, 1e+06, 1.5e-07.
std::string FormatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const std::size_t e = sci.find('e');
  int exp = 0;
  // from_chars accepts a minus but no plus, so a plus is stepped over: "1e+06" is read from "06"
  // and gives 6, "1.5e-07" from "-07" and gives -7.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  if (exp < -4 || exp >= 6) {
    // Keeps the digits, the 'e' and the sign; the exponent follows with at least two digits.
    std::string out(sci.substr(0, e + 2));
    const std::string_view digits = sci.substr(e + 2);
    if (digits.size() < 2) out.push_back('0');
    out.append(digits);
    return out;
  }
  // This overwrites the buffer that sci points into, so sci must not be used from here on.
  const auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}

std::string_view LevelName(CollectorLog::Level level) {
  switch (level) {
    case CollectorLog::Level::Debug: return "DEBUG";
    case CollectorLog::Level::Info: return "INFO";
    case CollectorLog::Level::Warn: return "WARN";
    case CollectorLog::Level::Error: return "ERROR";
  }
  return "INFO";
}

void WriteStdout(std::string_view line) {
  // One write per record; a failed write is ignored.
  (void)utils::WriteAll(STDOUT_FILENO, line);
}

}  // namespace

std::string AttrValue::Text() const {
  struct Visitor {
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(std::int64_t i) const { return std::to_string(i); }
    std::string operator()(std::uint64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const { return FormatFloat(d); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(const mirebeck::Error& e) const { return e.Message(); }
    std::string operator()(utils::Duration d) const { return utils::FormatDuration(d); }
    std::string operator()(const std::vector<std::string>& v) const { return utils::FormatList(v); }
  };
  return std::visit(Visitor{}, v_);
}

CollectorLog::CollectorLog(Level minimum, Writer writer)
    : minimum_(minimum), writer_(std::move(writer)), mu_(std::make_shared<utils::Mutex>()) {
  // Tests the member, because the parameter has already been moved from.
  if (!writer_) writer_ = WriteStdout;
}

std::string CollectorLog::FormatBody(Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
  std::string out = "level=";
  out.append(LevelName(level));
  out.append(" msg=");
  AppendText(out, msg);
  for (const Attr& a : attrs) {
    out.push_back(' ');
    AppendText(out, a.key);
    out.push_back('=');
    // Quoting looks at the finished text, so the list "[a b]" is quoted for its space while "[a]"
    // stays bare.
    AppendText(out, a.value.Text());
  }
  return out;
}

void CollectorLog::Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) const {
  if (!Enabled(level)) return;
  std::string line = "time=";
  AppendRfc3339(line, utils::SystemClock().Now(), Fraction::Millis);
  line.push_back(' ');
  line.append(FormatBody(level, msg, attrs));
  line.push_back('\n');
  // The line is complete by now, so the lock covers only the writer call. The time was taken
  // before it, so lines of two threads can appear slightly out of time order.
  utils::MutexLock lock(*mu_);
  writer_(line);
}

}  // namespace mirebeck::logger
