/*
 * Gathers errors into a flat list and turns that list into one error, whose text comes from
 * Error() and whose payload is a copy of the list.
 */
#include "quildra/multi_error.h"

#include <memory>

#include "platform/format.h"

namespace quildra {

void MultiError::Add(const platform::Error& err) {
  if (!err) return;
  // Only an error that is the list itself is flattened: a wrapped one keeps its context.
  if (const MultiError* m = platform::As<MultiError>(err); m != nullptr && platform::Cause(err) == err) {
    Add(*m);
    return;
  }
  errs_.push_back(err);
}

void MultiError::Add(const MultiError& m) {
  if (&m == this) {
    // Inserting a vector's own range into itself is undefined, as growth invalidates the source
    // iterators. The copy avoids that: {a, b} becomes {a, b, a, b}.
    const std::vector<platform::Error> copy = errs_;
    errs_.insert(errs_.end(), copy.begin(), copy.end());
    return;
  }
  errs_.insert(errs_.end(), m.errs_.begin(), m.errs_.end());
}

platform::Error MultiError::Err() const {
  if (errs_.empty()) return platform::Error();
  return platform::Error::WithPayload(Error(), std::make_shared<const MultiError>(*this));
}

std::string MultiError::Error() const {
  std::string text;
  if (errs_.size() > 1) text = platform::Format("%d errors: ", errs_.size());
  for (size_t i = 0; i < errs_.size(); i++) {
    if (i > 0) text.append("; ");
    text.append(errs_[i].message());
  }
  return text;
}

}  // namespace quildra
