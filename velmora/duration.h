// The text form of a duration: "1h2m3.5s", "-1m30s", "1.5s", "-500ms", "2µs", "7ns", "0s".
#pragma once

#include <chrono>
#include <string>

namespace velmora {

std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace velmora
