// CollectorLog: the structured key=value log through which collectors report.
//
// One line per record on standard output:
//   time=2026-12-15T08:25:24.123+01:00 level=INFO msg="Refresh done" count=3
// A record is written with a single write, so records of different loggers
// interleave whole. Safe for concurrent use; copies share one lock.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "utils/duration.h"
#include "utils/error.h"
#include "utils/mutex.h"

namespace mirebeck::logger {

// One attribute value: text, integer, float, truth value, error, duration or
// a list of texts (written as "[a b c]").
class AttrValue {
 public:
  AttrValue(std::string_view v) : v_(std::string(v)) {}  // NOLINT: implicit by design
  AttrValue(const char* v) : v_(std::string(v)) {}       // NOLINT
  AttrValue(std::string v) : v_(std::move(v)) {}         // NOLINT
  AttrValue(bool v) : v_(v) {}                           // NOLINT
  template <std::signed_integral T>
  requires(!std::same_as<T, bool>) AttrValue(T v) : v_(static_cast<std::int64_t>(v)) {}  // NOLINT
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) AttrValue(T v) : v_(static_cast<std::uint64_t>(v)) {}  // NOLINT
  AttrValue(double v) : v_(v) {}                                                          // NOLINT
  AttrValue(const Error& v) : v_(v) {}                                                    // NOLINT
  AttrValue(utils::Duration v) : v_(v) {}                                                 // NOLINT
  AttrValue(std::vector<std::string> v) : v_(std::move(v)) {}                             // NOLINT

  // The value as text, before quoting.
  std::string Text() const;

 private:
  std::variant<std::string, std::int64_t, std::uint64_t, double, bool, Error, utils::Duration, std::vector<std::string>>
      v_;
};

struct Attr {
  std::string key;
  AttrValue value;
};

class CollectorLog {
 public:
  enum class Level : int { Debug = -4, Info = 0, Warn = 4, Error = 8 };
  // Receives each finished line; the default writes it to standard output.
  using Writer = std::function<void(std::string_view)>;

  explicit CollectorLog(Level minimum, Writer writer = {});

  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::Debug, msg, attrs); }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::Info, msg, attrs); }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::Warn, msg, attrs); }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::Error, msg, attrs); }
  void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) const;

  bool Enabled(Level level) const { return static_cast<int>(level) >= static_cast<int>(minimum_); }

  // The text of a record without the time and the line break, e.g.
  // `level=INFO msg=hello a=1`; exposed for tests.
  static std::string FormatBody(Level level, std::string_view msg, std::initializer_list<Attr> attrs);

 private:
  Level minimum_;
  Writer writer_;
  // Shared by copies, so that records of one log never interleave.
  std::shared_ptr<utils::Mutex> mu_;
};

}  // namespace mirebeck::logger
