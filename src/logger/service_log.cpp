#include "logger/service_log.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>

#include "utils/quote.h"

namespace mirebeck::logger {

namespace {

std::atomic<int> gThreshold{static_cast<int>(Level::Info)};
std::mutex gMutex;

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

std::string FieldText(const FieldValue& v) {
  struct Visitor {
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(std::int64_t i) const { return std::to_string(i); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(const utils::TimePoint&) const { return {}; }
    std::string operator()(const Error& e) const { return e.Message(); }
  };
  return std::visit(Visitor{}, v);
}

}  // namespace

std::string_view LevelWord(Level level) {
  switch (level) {
    case Level::Panic: return "panic";
    case Level::Fatal: return "fatal";
    case Level::Error: return "error";
    case Level::Warn: return "warning";
    case Level::Info: return "info";
    case Level::Debug: return "debug";
    case Level::Trace: return "trace";
  }
  return "unknown";
}

bool Enabled(Level level) { return static_cast<int>(level) <= gThreshold.load(std::memory_order_relaxed); }

void Write(Level level, const std::source_location&, const std::vector<Field>& fields, std::string message) {
  if (!Enabled(level)) return;
  std::string line = "level=";
  line.append(LevelWord(level));
  if (!message.empty()) {
    line.append(" msg=");
    AppendValue(line, message);
  }
  std::vector<const Field*> sorted;
  for (const auto& f : fields) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](const Field* a, const Field* b) { return a->key < b->key; });
  for (const Field* f : sorted) {
    line.push_back(' ');
    line.append(f->key);
    line.push_back('=');
    AppendValue(line, FieldText(f->value));
  }
  line.push_back('\n');
  std::lock_guard lock(gMutex);
  std::size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::write(STDERR_FILENO, line.data() + off, line.size() - off);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
}

void InitDefaultLog() { gThreshold.store(static_cast<int>(Level::Info)); }

void SetLevelWord(std::string_view word) {
  std::string lower(word);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "info") {
    gThreshold.store(static_cast<int>(Level::Info));
  } else if (lower == "warn") {
    gThreshold.store(static_cast<int>(Level::Warn));
  } else if (lower == "debug") {
    gThreshold.store(static_cast<int>(Level::Debug));
  } else {
    gThreshold.store(static_cast<int>(Level::Warn));
    Warnf("unknown log level: {}, use default level: warn", lower);
    Warnf("support level is [debug,info,warn]");
  }
}

namespace detail {
void LogOutputText(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  Write(Level::Info, std::source_location::current(), {}, text);
}
}  // namespace detail

}  // namespace mirebeck::logger
