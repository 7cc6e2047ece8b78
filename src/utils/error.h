// Error values: a message, an optional sentinel identity and the error it wraps.
//
// Errors travel up as values. Each layer wraps with a short context
// ("open config: <inner text>"); a sentinel (a fixed error such as
// "sysctl not found") is recognised by identity anywhere in the chain with Is().
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>

namespace mirebeck {

// A fixed error with an identity. Define sentinels as namespace-scope
// `inline const Sentinel kName{"text"};` and compare with Error::Is.
struct Sentinel {
  std::string_view text;
};

class Error {
 public:
  // A plain error with the given message.
  static Error New(std::string message);
  // The sentinel itself, as an error value.
  static Error From(const Sentinel& sentinel);
  // An error from a failed system call: "<context>: <strerror(errnum)>";
  // the errno value stays available through Errno().
  static Error FromErrno(int errnum, std::string_view context);
  // An error whose text is `message` and whose cause is `cause`; used for
  // wrapping formats that do not end in the cause ("%w: %s").
  static Error Wrapped(std::string message, const Error& cause);

  // "<context>: <this message>", keeping this error as the cause.
  Error Wrap(std::string_view context) const;

  const std::string& Message() const;
  // True when the sentinel is this error or any error it wraps.
  bool Is(const Sentinel& sentinel) const;
  // The errno of the first system error in the chain, or 0.
  int Errno() const;

 private:
  struct Node {
    std::string message;
    const Sentinel* sentinel = nullptr;
    int errnum = 0;
    std::shared_ptr<const Node> cause;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

}  // namespace mirebeck

template <>
struct fmt::formatter<mirebeck::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const mirebeck::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};
