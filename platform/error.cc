/*
 * Builds errors as immutable, shared nodes: wrapping makes a new node with the full text that
 * points to the old one, so existing errors never change. Cause follows these links to the
 * innermost node, and comparison by pointer then works on the result.
 */
#include "platform/error.h"

#include <cstring>

namespace platform {

const Error ErrEOF = Error::New("EOF");
const Error ErrUnexpectedEOF = Error::New("unexpected EOF");

Error Error::New(std::string text) { return Error(std::make_shared<const Rep>(Rep{std::move(text), nullptr, nullptr})); }

Error Error::WithPayload(std::string text, std::shared_ptr<const ErrorPayload> payload) {
  return Error(std::make_shared<const Rep>(Rep{std::move(text), nullptr, std::move(payload)}));
}

const std::string& Error::message() const {
  // Static, so the returned reference stays valid when there is no node to refer to.
  static const std::string empty;
  return rep_ ? rep_->text : empty;
}

Error Wrap(const Error& err, std::string_view context) {
  if (!err) return err;
  std::string text;
  text.reserve(context.size() + 2 + err.rep_->text.size());
  text.append(context).append(": ").append(err.rep_->text);
  return Error(std::make_shared<const Error::Rep>(Error::Rep{std::move(text), err.rep_, nullptr}));
}

Error Cause(const Error& err) {
  std::shared_ptr<const Error::Rep> r = err.rep_;
  while (r && r->wrapped) r = r->wrapped;
  return Error(std::move(r));
}

Error SysError(std::string_view op, int code) {
  char buf[256];
  // The GNU variant may return a pointer to a constant string and leave buf untouched, so only the
  // returned pointer is used.
  const char* msg = strerror_r(code, buf, sizeof buf);
  std::string text(op);
  text.append(": ").append(msg);
  return Error::WithPayload(std::move(text), std::make_shared<const SysErrorPayload>(code));
}

int ErrnoOf(const Error& err) {
  const SysErrorPayload* p = As<SysErrorPayload>(err);
  return p ? p->code : 0;
}

}  // namespace platform
