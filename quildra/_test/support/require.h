// Requirements: each checks its operands and, when it fails, reports them with the optional message
// (one text, or a format and its arguments) and stops the calling (sub-)scenario at once.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/error.h"
#include "quildra/_test/support/handle.h"

namespace require {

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
void Equal(runner::TB* t, const E& expected, const A& actual, const M&... msg) {
  if (!(expected == actual)) {
    t->FailNow("Not equal:\nexpected: " + internal::Show(expected) + "\nactual  : " + internal::Show(actual) +
               internal::Message(msg...));
  }
}

template <typename... M>
void NoError(runner::TB* t, const platform::Error& err, const M&... msg) {
  if (err) t->FailNow("Received unexpected error: " + err.message() + internal::Message(msg...));
}

template <typename... M>
void Error(runner::TB* t, const platform::Error& err, const M&... msg) {
  if (!err) t->FailNow("An error is expected but got nil." + internal::Message(msg...));
}

template <typename... M>
void EqualError(runner::TB* t, const platform::Error& err, const std::string& text, const M&... msg) {
  if (!err) t->FailNow("An error is expected but got nil." + internal::Message(msg...));
  if (err.message() != text) {
    t->FailNow("Error message not equal:\nexpected: " + platform::Quote(text) +
               "\nactual  : " + platform::Quote(err.message()) + internal::Message(msg...));
  }
}

template <typename... M>
void True(runner::TB* t, bool value, const M&... msg) {
  if (!value) t->FailNow("Should be true" + internal::Message(msg...));
}

template <typename... M>
void False(runner::TB* t, bool value, const M&... msg) {
  if (value) t->FailNow("Should be false" + internal::Message(msg...));
}

template <typename V, typename... M>
void Nil(runner::TB* t, const V& value, const M&... msg) {
  if (!internal::IsNil(value)) t->FailNow("Expected nil, but got: " + internal::Show(value) + internal::Message(msg...));
}

template <typename V, typename... M>
void NotNil(runner::TB* t, const V& value, const M&... msg) {
  if (internal::IsNil(value)) t->FailNow("Expected value not to be nil." + internal::Message(msg...));
}

}  // namespace require
