/*
 * Keeps the one log state of the process and sends each record to a single destination. Write
 * tests the threshold without the lock, then formats and writes under it, to the rotator if one is
 * installed and to standard error otherwise. InitDefaultLog returns to standard error, and Init
 * can install a rotator before it sets the level.
 */
#include "logger/service_log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>

#include "logger/line_format.h"
#include "utils/file.h"
#include "utils/mutex.h"

namespace mirebeck::logger {

namespace {

struct State {
  // Atomic and outside the mutex, so a disabled record costs one load and never waits for a write
  // in progress.
  std::atomic<int> threshold{static_cast<int>(Level::Info)};
  utils::Mutex mu;
  // Without a rotator the output is standard error in the start-up format;
  // with one, the rotator in the file format with callers.
  std::unique_ptr<FileRotator> rotator GUARDED_BY(mu);
  bool colour GUARDED_BY(mu) = false;
};

// Built on first use, so logging from code that runs at program load is
// safe, and never destroyed, so threads that outlive main may still log.
State& TheState() {
  // Raw storage has no destructor to run at exit. The static pointer is initialised once, even
  // when several threads arrive together.
  alignas(State) static unsigned char storage[sizeof(State)];
  static State* state = std::construct_at(reinterpret_cast<State*>(storage));
  return *state;
}

// A repeated key keeps its first place but takes the last value: a=1, b=2, a=3 gives a=3, b=2. The
// place matters because the file line does not sort.
std::vector<Field> LastValuePerKey(const std::vector<Field>& fields) {
  std::vector<Field> out;
  out.reserve(fields.size());
  for (const Field& f : fields) {
    bool replaced = false;
    for (Field& o : out) {
      if (o.key == f.key) {
        o.value = f.value;
        replaced = true;
        break;
      }
    }
    if (!replaced) out.push_back(f);
  }
  return out;
}

void SetThreshold(Level level) {
  TheState().threshold.store(static_cast<int>(level), std::memory_order_relaxed);
}

}  // namespace

bool Enabled(Level level) {
  return static_cast<int>(level) <= TheState().threshold.load(std::memory_order_relaxed);
}

Level Threshold() {
  return static_cast<Level>(TheState().threshold.load(std::memory_order_relaxed));
}

void Write(Level level, const std::source_location& where, const std::vector<Field>& fields, std::string message) {
  // Logf has tested this already, but LogOutputText calls in directly.
  if (!Enabled(level)) return;
  State& s = TheState();
  Record r;
  r.level = level;
  r.time = utils::SystemClock().Now();
  // The record only borrows the message, and below also the location; both outlive it, as it ends
  // with this call.
  r.message = message;
  r.fields = LastValuePerKey(fields);
  utils::MutexLock lock(s.mu);
  Status st;
  if (s.rotator) {
    r.caller = &where;
    const std::string line = FormatFileLine(r);
    if (auto n = s.rotator->Write(line); !n.ok()) st = n.error();
  } else {
    st = utils::WriteAll(STDERR_FILENO, FormatStartupLine(r, s.colour));
  }
  if (!st.ok()) (void)utils::WriteAll(STDERR_FILENO, fmt::format("Failed to write to log, {}\n", st.error()));
}

void InitDefaultLog() {
  State& s = TheState();
  {
    utils::MutexLock lock(s.mu);
    s.rotator.reset();
    s.colour = ::isatty(STDERR_FILENO) == 1;
  }
  Init(nullptr, "info");
}

void Init(std::unique_ptr<FileRotator> rotator, std::string_view levelWord) {
  if (rotator) {
    State& s = TheState();
    utils::MutexLock lock(s.mu);
    // Replaces any earlier rotator under the lock, so no write can still be using it.
    s.rotator = std::move(rotator);
  }
  // Runs after the lock is released, because an unknown word logs warnings through Write, which
  // takes the same mutex.
  SetLevelWord(levelWord);
}

void SetLevelWord(std::string_view word) {
  std::string lower(word);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "info") {
    SetThreshold(Level::Info);
  } else if (lower == "warn") {
    SetThreshold(Level::Warn);
  } else if (lower == "debug") {
    SetThreshold(Level::Debug);
  } else {
    // Words such as "error" and "warning" end up here too.
    SetThreshold(Level::Warn);
    Warnf("unknown log level: {}, use default level: warn", lower);
    Warnf("support level is [debug,info,warn]");
  }
}

namespace detail {
void LogOutputText(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  // Flushed at once, so the text does not wait in the buffer while the log record goes out. It is
  // printed even when the threshold drops the record.
  std::fflush(stdout);
  Write(Level::Info, std::source_location::current(), {}, text);
}
}  // namespace detail

}  // namespace mirebeck::logger
