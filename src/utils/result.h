// Result<T>: a value or an Error. Status: success or an Error.
#pragma once

#include <optional>
#include <utility>
#include <variant>

#include "utils/error.h"

namespace mirebeck {

// Holds a value at index 0 of the variant or an error at index 1. Test ok() first: std::get throws
// std::bad_variant_access when the one not held is asked for.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}      // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  // Tells success, not the value: a Result<bool> holding false still converts to true.
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error error) : err_(std::move(error)) {}  // NOLINT: implicit by design
  static Status Ok() { return Status(); }

  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  // May be called only when ok() is false, since an empty optional must not be dereferenced.
  const Error& error() const { return *err_; }

 private:
  std::optional<Error> err_;
};

}  // namespace mirebeck
