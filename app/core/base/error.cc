/*
 * Builds errors and searches their chains of causes. Wrapping copies the cause into shared,
 * constant storage, so copies of an error share one chain and the original may go away.
 */
#include "core/base/error.h"

namespace base {

Error Error::Api(int status, std::string code, std::string message, nlohmann::json extra) {
  Error e(std::move(message), ErrorKind::kApi);
  e.status_ = status;
  e.code_ = std::move(code);
  e.extra_ = std::move(extra);
  return e;
}

Error Error::Sys(std::string message, int err, ErrorKind kind) {
  Error e(std::move(message), kind);
  e.errno_ = err;
  return e;
}

Error Error::Wrap(const Error& cause, std::string_view prefix) {
  // Uses Text(), not message(), so a wrapped API error keeps its code: "outer: BAD_REQUEST: x".
  Error e(std::string(prefix) + ": " + cause.Text(), ErrorKind::kGeneric);
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

Error Error::WrapAs(ErrorKind kind, const Error& cause, std::string message) {
  Error e(std::move(message), kind);
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

std::string Error::Text() const {
  if (kind_ == ErrorKind::kApi) return code_ + ": " + message_;
  return message_;
}

const Error* Error::Find(ErrorKind kind) const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->kind_ == kind) return e;
  }
  return nullptr;
}

int Error::FindErrno() const {
  // Walks from the outermost error inwards, so the errno nearest the caller wins; 0 means none was
  // recorded.
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->errno_ != 0) return e->errno_;
  }
  return 0;
}

}  // namespace base
