// Several failures gathered into one error value.
#pragma once

#include <string>
#include <type_traits>
#include <vector>

#include "platform/error.h"

namespace quildra {

// A list of errors. Its text is the messages joined by "; ", preceded by "<n> errors: " when it
// holds more than one. Err() carries a copy of the list as its payload:
//
//   if (const MultiError* m = platform::As<MultiError>(err)) ... m->errors() ...
class MultiError : public platform::ErrorPayload {
 public:
  MultiError() = default;

  // No error is ignored; the error of a MultiError's Err() (not wrapped since) contributes its
  // elements one by one; any other error is appended as it is.
  void Add(const platform::Error& err);
  void Add(const MultiError& m);

  // No error when the list is empty, otherwise an error with this list's text and the list as its
  // payload.
  platform::Error Err() const;
  // The text (see above); "" for an empty list.
  std::string Error() const;

  const std::vector<platform::Error>& errors() const { return errs_; }
  size_t size() const { return errs_.size(); }
  bool empty() const { return errs_.empty(); }

 private:
  std::vector<platform::Error> errs_;
};

namespace multi_error_internal {

template <typename C>
void CloseInto(MultiError& m, C& c) {
  if constexpr (requires { c.Close(); }) {
    m.Add(c.Close());
  } else if constexpr (requires {
                         c == nullptr;
                         *c;
                       }) {
    if (c != nullptr) CloseInto(m, *c);
  } else {
    for (auto& e : c) CloseInto(m, e);
  }
}

}  // namespace multi_error_internal

// Closes every argument in order, whatever the earlier ones returned, and gives the MultiError of
// their errors (Err()). An argument is anything with Close() returning an Error, a pointer (raw or
// smart; null is skipped) to one, or a range of either, closed element by element.
template <typename... Cs>
platform::Error closeAll(Cs&&... closers) {
  MultiError m;
  (multi_error_internal::CloseInto(m, closers), ...);
  return m.Err();
}

}  // namespace quildra
