#pragma once
// Result<T>: a value, or an English sentence for a person saying why not.
// The one error type of the project; wrap outside errors as
// "Own sentence ({})" with the outside text in parentheses.
#include <cassert>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace tessaron {

struct Error {
  std::string message;
  // The outside error behind a sentence that shows no detail, for the log
  // only; empty when there is none.
  std::string cause;
};

// Builds the error side of any Result: `return fail("Couldn't ...");`
inline Error fail(std::string message) { return Error{std::move(message), {}}; }
inline Error fail(std::string message, std::string cause) { return Error{std::move(message), std::move(cause)}; }

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  template <typename U>
  T value_or(U&& other) const& {
    return ok() ? value() : static_cast<T>(std::forward<U>(other));
  }

  const std::string& error() const {
    assert(!ok());
    return std::get<1>(v_).message;
  }
  const std::string& cause() const {
    assert(!ok());
    return std::get<1>(v_).cause;
  }
  // The error side, to pass on as another Result's.
  const Error& failure() const {
    assert(!ok());
    return std::get<1>(v_);
  }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const {
    assert(failed_);
    return error_.message;
  }
  const std::string& cause() const {
    assert(failed_);
    return error_.cause;
  }
  const Error& failure() const {
    assert(failed_);
    return error_;
  }

 private:
  Error error_;
  bool failed_ = false;
};

using Status = Result<void>;

}  // namespace tessaron
