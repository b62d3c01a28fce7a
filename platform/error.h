// Error values: a cheap, copyable value that is empty when there is no error.
//
// An error carries its full text ("context: cause"), the error it wraps (if any) and an optional
// typed payload. Sentinels are compared by identity of the innermost cause, never by text:
//
//   static const Error ErrNotFound = Error::New("not found");
//   if (Cause(err) == ErrNotFound) ...
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "platform/format.h"

namespace platform {

// A typed detail attached to an error (an errno code, the list of a multi-error). Retrieved with As<T>.
class ErrorPayload {
 public:
  virtual ~ErrorPayload() = default;
};

class Error {
 public:
  // No error.
  Error() = default;

  // A new, distinct error (a sentinel or a fresh cause) with the given text.
  static Error New(std::string text);
  // A new error with a payload; text as New.
  static Error WithPayload(std::string text, std::shared_ptr<const ErrorPayload> payload);

  explicit operator bool() const { return rep_ != nullptr; }
  bool ok() const { return rep_ == nullptr; }

  // The whole text: every context, then the cause, joined by ": ". Empty for no error.
  const std::string& message() const;

  // Identity: two errors are equal when they are the same value (or both empty).
  friend bool operator==(const Error& a, const Error& b) { return a.rep_ == b.rep_; }

 private:
  friend Error Wrap(const Error& err, std::string_view context);
  friend Error Cause(const Error& err);
  template <typename T>
  friend const T* As(const Error& err);

  struct Rep {
    std::string text;
    std::shared_ptr<const Rep> wrapped;  // null for an innermost error
    std::shared_ptr<const ErrorPayload> payload;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}

  std::shared_ptr<const Rep> rep_;
};

// Adds a context message: the result's text is "context: <err's text>" and its cause is err's cause.
// Wrapping no error gives no error.
Error Wrap(const Error& err, std::string_view context);

// Wrap with a formatted context (see Format).
template <typename... Args>
Error Wrapf(const Error& err, std::string_view fmt, const Args&... args) {
  if (!err) return err;
  return Wrap(err, Format(fmt, args...));
}

// A new error with a formatted text.
template <typename... Args>
Error Errorf(std::string_view fmt, const Args&... args) {
  return Error::New(Format(fmt, args...));
}

// The innermost error of the chain; no error for no error.
Error Cause(const Error& err);

// The first payload of type T along the chain, outermost first; null when none.
template <typename T>
const T* As(const Error& err) {
  for (const Error::Rep* r = err.rep_.get(); r != nullptr; r = r->wrapped.get()) {
    if (const T* p = dynamic_cast<const T*>(r->payload.get())) return p;
  }
  return nullptr;
}

// An operating-system failure: text "<op>: <strerror(code)>", payload the errno code.
struct SysErrorPayload : ErrorPayload {
  explicit SysErrorPayload(int c) : code(c) {}
  int code;
};
Error SysError(std::string_view op, int code);
// The errno code carried by err's chain, 0 when none.
int ErrnoOf(const Error& err);

// End of stream ("EOF") and a stream that ends inside a record ("unexpected EOF").
extern const Error ErrEOF;
extern const Error ErrUnexpectedEOF;

template <typename T>
using Result = std::expected<T, Error>;

// Shorthand for returning an error from a function that returns Result<T>.
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

}  // namespace platform
