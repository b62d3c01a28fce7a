// Test helper: what a call that stops the program says.
#pragma once

#include <exception>
#include <functional>
#include <string>

namespace velmora {

// The what() of the exception f throws, or "no stop" when it returns.
inline std::string StopMessage(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no stop";
}

}  // namespace velmora
