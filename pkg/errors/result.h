#pragma once

#include <optional>
#include <type_traits>
#include <utility>
#include <version>

#include "pkg/errors/error.h"

#if defined(__cpp_lib_expected)
#include <expected>
#endif

namespace velthorin {

#if defined(__cpp_lib_expected)

// The outcome of an operation that can fail.
template <typename T>
using Result = std::expected<T, Error>;
using Unexpected = std::unexpected<Error>;

#else

// clang 14 (used for the fuzz build) cannot compile libstdc++'s <expected>; this stand-in offers
// the part of its interface that the code base uses, so the same sources build with both.
class Unexpected {
 public:
  explicit Unexpected(Error e) : error_(std::move(e)) {}
  const Error& error() const& { return error_; }
  Error&& error() && { return std::move(error_); }

 private:
  Error error_;
};

template <typename T>
class Result {
 public:
  using value_type = T;
  Result() requires std::is_default_constructible_v<T> : value_(std::in_place) {}
  template <typename U = T>
  requires std::is_constructible_v<T, U&&> &&
      (!std::is_same_v<std::remove_cvref_t<U>, Unexpected>)&&(
          !std::is_same_v<std::remove_cvref_t<U>, Result>)Result(U&& v)
      : value_(std::in_place, std::forward<U>(v)) {}
  Result(Unexpected u) : error_(std::move(u).error()) {}

  bool has_value() const { return value_.has_value(); }
  explicit operator bool() const { return has_value(); }
  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }
  T&& operator*() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  const Error& error() const& { return *error_; }
  Error&& error() && { return std::move(*error_); }
  template <typename U>
  T value_or(U&& fallback) const& {
    return has_value() ? *value_ : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  std::optional<T> value_;
  std::optional<Error> error_;
};

template <>
class Result<void> {
 public:
  using value_type = void;
  Result() = default;
  Result(Unexpected u) : error_(std::move(u).error()) {}
  bool has_value() const { return !error_.has_value(); }
  explicit operator bool() const { return has_value(); }
  void value() const {}
  void operator*() const {}
  const Error& error() const& { return *error_; }
  Error&& error() && { return std::move(*error_); }

 private:
  std::optional<Error> error_;
};

#endif

// An operation without a value: success, or an error.
using Status = Result<void>;

// `return Fail(err);` from a function returning Result<T> or Status.
inline Unexpected Fail(Error e) { return Unexpected(std::move(e)); }
inline Unexpected Fail(std::string message) { return Unexpected(Error(std::move(message))); }

}  // namespace velthorin
