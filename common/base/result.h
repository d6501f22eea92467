// Failures as values: Status for operations without a result, Result<T> for those with one.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace pv {

// What kind of failure an error is, for the callers that answer each differently; most
// errors are just kFailed.
enum class ErrorKind {
  kFailed,   // anything else: a system call, a library, a peer
  kMissing,  // the thing asked for does not exist
  kDenied,   // it exists but may not be read or changed
  kInvalid,  // it exists but its content is not acceptable
};

// An error is its text (callers log it behind their own message) and its kind.
struct Error {
  std::string text;
  ErrorKind kind = ErrorKind::kFailed;
};

// The outcome of an operation that returns nothing: ok, or an Error.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error e) : error_(std::move(e)) {}  // NOLINT: implicit by design, `return Error{...}`
  static Status Ok() { return {}; }

  bool ok() const { return !error_.has_value(); }
  // The error's text; empty when ok().
  const std::string& message() const {
    static const std::string kEmpty;
    return error_ ? error_->text : kEmpty;
  }
  const Error& error() const { return *error_; }

 private:
  std::optional<Error> error_;
};

// The outcome of an operation that returns a T: the value, or an Error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}   // NOLINT: implicit by design
  Result(Error e) : v_(std::move(e)) {}       // NOLINT: implicit by design

  bool ok() const { return v_.index() == 0; }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const { return std::get<1>(v_); }
  const std::string& message() const { return error().text; }
  Status status() const { return ok() ? Status::Ok() : Status(error()); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace pv
