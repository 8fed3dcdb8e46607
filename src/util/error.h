// Errors as values. An Error carries a message, a kind that callers can test
// through the whole chain, and an optional wrapped cause; its text reads
// "context: cause", the text of a wrapped error.
// Error values are immutable once built and safe to share between threads.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace lorvane::util {

enum class ErrorKind {
  kOther,
  kNotFound,      // the thing asked for does not exist
  kInvalid,       // the caller's input is malformed or fails validation
  kConflict,      // a uniqueness or state conflict
  kUnauthorized,  // missing or wrong credentials
  kIO,            // file system or network failure
  kTimeout,
  kCancelled,
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kOther)
      : message_(std::move(message)), kind_(kind) {}

  // Returns an error whose text is "context: <cause text>" and whose kind is
  // the cause's kind, so Is() keeps answering through the wrap.
  static Error Wrap(std::string context, Error cause);

  // The message of this link alone, without the cause.
  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  const Error* cause() const { return cause_.get(); }

  // Full text: this message followed by ": " and the cause's text.
  std::string text() const;

  // True when this error or any error it wraps has the given kind.
  bool Is(ErrorKind kind) const;

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::kOther;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string message, ErrorKind kind = ErrorKind::kOther) {
  return std::unexpected<Error>(Error(std::move(message), kind));
}

// Formats a new error with fmt syntax.
template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
Error Errorf(ErrorKind kind, fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...), kind);
}

// Wraps cause under a formatted context: Wrapf(e, "save {}", name) reads
// "save <name>: <cause>".
template <class... Args>
Error Wrapf(Error cause, fmt::format_string<Args...> f, Args&&... args) {
  return Error::Wrap(fmt::format(f, std::forward<Args>(args)...), std::move(cause));
}

inline Status Ok() { return {}; }

}  // namespace lorvane::util

template <>
struct fmt::formatter<lorvane::util::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const lorvane::util::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};
