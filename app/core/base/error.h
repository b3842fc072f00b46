// Error values shared by every unit. Operations return base::Result<T>
// (std::expected<T, base::Error>); nothing crosses a unit boundary as an
// exception.
//
// An Error has a kind that callers test with Is(), a text, and optionally a
// wrapped cause (Wrap) whose kinds Is() also sees, like a chain of causes.
// API errors (kind kApi) carry an HTTP status, an upper-case code, a message
// and extra top-level members for the error envelope.
#pragma once

#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace base {

enum class ErrorKind {
  kGeneric,
  kApi,               // status/code/message for the local API envelope
  kPortInUse,         // the listen address is taken (errno EADDRINUSE)
  kRemote,            // a remote service answered with an error of its own
  kCanceled,          // "context canceled"
  kDeadlineExceeded,  // "deadline exceeded"
  kNetwork,           // connection refused, reset, DNS failure, ...
  kNotFound,          // a looked-up thing does not exist (non-API form)
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kGeneric)
      : kind_(kind), message_(std::move(message)) {}

  // An API error: text form is code + ": " + message.
  static Error Api(int status, std::string code, std::string message,
                   nlohmann::json extra = nullptr);
  // An error with the given errno recorded (0 when none).
  static Error Sys(std::string message, int err, ErrorKind kind = ErrorKind::kGeneric);
  // "prefix: cause" that keeps cause reachable for Is()/Find().
  static Error Wrap(const Error& cause, std::string_view prefix);
  // Like Wrap but with a kind of its own (e.g. kPortInUse around a listen error).
  static Error WrapAs(ErrorKind kind, const Error& cause, std::string message);

  static Error Canceled() { return Error("context canceled", ErrorKind::kCanceled); }
  static Error DeadlineExceeded() {
    return Error("deadline exceeded", ErrorKind::kDeadlineExceeded);
  }

  ErrorKind kind() const { return kind_; }
  // The error's text, as shown in logs and in 500 "INTERNAL" bodies.
  std::string Text() const;
  const std::string& message() const { return message_; }
  int status() const { return status_; }
  const std::string& code() const { return code_; }
  const nlohmann::json& extra() const { return extra_; }
  int sys_errno() const { return errno_; }
  // Free-form integer payload (the port of a port-in-use error, ...).
  long long value() const { return value_; }
  Error& set_value(long long v) {
    value_ = v;
    return *this;
  }
  const Error* cause() const { return cause_.get(); }

  // True when this error or any wrapped cause has the kind.
  bool Is(ErrorKind kind) const { return Find(kind) != nullptr; }
  // The first error in the chain with the kind, or nullptr.
  const Error* Find(ErrorKind kind) const;
  // The first errno recorded in the chain, or 0.
  int FindErrno() const;

 private:
  ErrorKind kind_ = ErrorKind::kGeneric;
  std::string message_;
  int status_ = 0;
  std::string code_;
  nlohmann::json extra_;
  int errno_ = 0;
  long long value_ = 0;
  std::shared_ptr<const Error> cause_;
};

template <typename T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

}  // namespace base
