// Requirements: each checks its operands and, when it fails, reports them with the optional message
// (one text, or a format and its arguments) at the line that called it, and stops the calling
// (sub-)scenario at once.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <source_location>
#include <string>

#include "platform/error.h"
#include "quildra/_test/support/handle.h"

namespace require {

// The handle a requirement reports to and the line that called the requirement: made from the
// handle where a scenario calls one. A helper of scenarios that takes a Caller and hands it on
// makes its requirements report at its own caller's line.
class Caller {
 public:
  Caller(runner::TB* t, std::source_location where = std::source_location::current())
      : t_(t), where_(where) {}
  runner::TB* operator->() const { return t_; }
  runner::TB* handle() const { return t_; }
  const std::source_location& where() const { return where_; }
  [[noreturn]] void FailNow(const std::string& msg) const { t_->FailNow(msg, where_); }

 private:
  runner::TB* t_;
  std::source_location where_;
};

namespace internal {

template <typename... M>
std::string Message(const M&... msg) {
  if constexpr (sizeof...(M) == 0) {
    return "";
  } else {
    return "\n" + [](std::string_view fmt, const auto&... args) {
      return platform::Format(fmt, args...);
    }(msg...);
  }
}

template <typename V>
std::string Show(const V& v) {
  if constexpr (std::is_same_v<V, platform::Error>) {
    return v ? platform::Quote(v.message()) : std::string("<no error>");
  } else {
    return ::testing::PrintToString(v);
  }
}

template <typename V>
bool IsNil(const V& v) {
  if constexpr (std::is_pointer_v<V> || std::is_null_pointer_v<V>) {
    return v == nullptr;
  } else if constexpr (requires { v == nullptr; }) {
    return v == nullptr;
  } else if constexpr (requires { v.has_value(); }) {
    return !v.has_value();
  } else if constexpr (std::is_same_v<V, platform::Error>) {
    return !v;
  } else {
    return false;
  }
}

}  // namespace internal

template <typename E, typename A, typename... M>
void Equal(Caller t, const E& expected, const A& actual, const M&... msg) {
  if (!(expected == actual)) {
    t.FailNow("Not equal:\nexpected: " + internal::Show(expected) + "\nactual  : " + internal::Show(actual) +
              internal::Message(msg...));
  }
}

template <typename... M>
void NoError(Caller t, const platform::Error& err, const M&... msg) {
  if (err) t.FailNow("Received unexpected error: " + err.message() + internal::Message(msg...));
}

template <typename... M>
void Error(Caller t, const platform::Error& err, const M&... msg) {
  if (!err) t.FailNow("An error is expected but got nil." + internal::Message(msg...));
}

template <typename... M>
void EqualError(Caller t, const platform::Error& err, const std::string& text, const M&... msg) {
  if (!err) t.FailNow("An error is expected but got nil." + internal::Message(msg...));
  if (err.message() != text) {
    t.FailNow("Error message not equal:\nexpected: " + platform::Quote(text) +
              "\nactual  : " + platform::Quote(err.message()) + internal::Message(msg...));
  }
}

template <typename... M>
void True(Caller t, bool value, const M&... msg) {
  if (!value) t.FailNow("Should be true" + internal::Message(msg...));
}

template <typename... M>
void False(Caller t, bool value, const M&... msg) {
  if (value) t.FailNow("Should be false" + internal::Message(msg...));
}

template <typename V, typename... M>
void Nil(Caller t, const V& value, const M&... msg) {
  if (!internal::IsNil(value))
    t.FailNow("Expected nil, but got: " + internal::Show(value) + internal::Message(msg...));
}

template <typename V, typename... M>
void NotNil(Caller t, const V& value, const M&... msg) {
  if (internal::IsNil(value)) t.FailNow("Expected value not to be nil." + internal::Message(msg...));
}

}  // namespace require
