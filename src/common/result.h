// Errors as values: every fallible operation returns Result<T>, a value or an Error.
#pragma once

#include <cassert>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace qnl {

// What went wrong. Two kinds carry no text; the others carry one.
struct Error {
  enum class Kind { not_found, permission_denied, read_error, http_error, internal };

  Kind kind = Kind::internal;
  std::string message;  // empty for not_found and permission_denied

  static Error not_found() { return {Kind::not_found, {}}; }
  static Error permission_denied() { return {Kind::permission_denied, {}}; }
  static Error read_error(std::string text) { return {Kind::read_error, std::move(text)}; }
  static Error http_error(std::string text) { return {Kind::http_error, std::move(text)}; }
  static Error internal(std::string text) { return {Kind::internal, std::move(text)}; }

  bool carries_text() const { return kind != Kind::not_found && kind != Kind::permission_denied; }

  friend bool operator==(const Error&, const Error&) = default;
};

// A value of type T or a Error. The shape mirrors std::expected so the
// type can become an alias of it once the toolchain allows.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value)
      : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(state_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(state_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(state_));
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const& {
    assert(!ok());
    return std::get<1>(state_);
  }
  Error&& error() && {
    assert(!ok());
    return std::get<1>(std::move(state_));
  }

 private:
  std::variant<T, Error> state_;
};

// Success with no value.
struct Ok {};
using Status = Result<Ok>;

}  // namespace qnl
