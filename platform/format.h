// Formatted text with the verbs the system's messages use:
//   %d  a decimal integer (flags: '0' padding, a width, and a precision as minimum digits: "%0.6d")
//   %s  a string (or an integer / double / error / bool in its natural text)
//   %q  a double-quoted string with backslash escapes (see Quote)
//   %x  an integer in lower-case hexadecimal without padding (a string: its bytes in hex)
//   %v  any supported value in its natural text; a vector is its elements in brackets, blank-separated
//   %f, %e  a double as printf would; %g (and %v of a double) without a precision: the shortest text
//           that reads back, in exponent form below 1e-4 and from 1e6 on ("100", "1e+06")
//   infinities and NaN read "+Inf", "-Inf" and "NaN" under every float verb;  %%  a percent sign
// A verb without an argument reads "%!v(MISSING)"; surplus arguments are appended as "%!(EXTRA ...)";
// a width or precision above 1000000 reads "%!(BADWIDTH)" / "%!(BADPREC)" and is ignored. A null
// C string reads "<nil>".
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace platform {

class Error;

// The double-quoted form of s: \a \b \f \n \r \t \v \\ \" escaped, other control bytes and bytes of
// invalid UTF-8 as \xNN, valid UTF-8 kept (DEL and C1 controls escaped too).
std::string Quote(std::string_view s);

namespace format_internal {

struct Spec {
  char verb = 'v';
  bool zero = false;
  bool minus = false;
  bool plus = false;
  int width = -1;
  int precision = -1;
};

void AppendInt(std::string& out, const Spec& spec, int64_t v);
void AppendUint(std::string& out, const Spec& spec, uint64_t v);
void AppendDouble(std::string& out, const Spec& spec, double v);
void AppendString(std::string& out, const Spec& spec, std::string_view s);
void AppendError(std::string& out, const Spec& spec, const Error& e);

template <typename T>
concept HasString = requires(const T& t) {
  { t.String() } -> std::convertible_to<std::string>;
};

template <typename T>
void AppendArg(std::string& out, const Spec& spec, const T& v) {
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, bool>) {
    AppendString(out, spec, v ? "true" : "false");
  } else if constexpr (std::is_same_v<D, char>) {
    AppendString(out, spec, std::string_view(&v, 1));
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    AppendInt(out, spec, static_cast<int64_t>(v));
  } else if constexpr (std::is_integral_v<D>) {
    AppendUint(out, spec, static_cast<uint64_t>(v));
  } else if constexpr (std::is_enum_v<D>) {
    AppendInt(out, spec, static_cast<int64_t>(v));
  } else if constexpr (std::is_floating_point_v<D>) {
    AppendDouble(out, spec, static_cast<double>(v));
  } else if constexpr (std::is_pointer_v<T> && std::is_convertible_v<const D&, std::string_view>) {
    AppendString(out, spec, v != nullptr ? std::string_view(v) : std::string_view("<nil>"));
  } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
    AppendString(out, spec, std::string_view(v));
  } else if constexpr (std::is_same_v<D, Error>) {
    AppendError(out, spec, v);
  } else if constexpr (HasString<D>) {
    AppendString(out, spec, v.String());
  } else {
    // A range: "[a b c]".
    out.push_back('[');
    bool first = true;
    for (const auto& e : v) {
      if (!first) out.push_back(' ');
      first = false;
      AppendArg(out, spec, e);
    }
    out.push_back(']');
  }
}

// Parses the next verb from fmt[pos], appending literal text; false when fmt has no more verbs.
bool NextVerb(std::string& out, std::string_view fmt, size_t& pos, Spec& spec);
void AppendMissing(std::string& out, const Spec& spec);

}  // namespace format_internal

template <typename... Args>
std::string Format(std::string_view fmt, const Args&... args) {
  using namespace format_internal;
  std::string out;
  out.reserve(fmt.size() + 16 * sizeof...(Args));
  size_t pos = 0;
  Spec spec;
  bool extra = false;
  [[maybe_unused]] auto one = [&](const auto& arg) {
    if (NextVerb(out, fmt, pos, spec)) {
      AppendArg(out, spec, arg);
    } else {
      out.append(extra ? ", " : "%!(EXTRA ");
      extra = true;
      AppendArg(out, Spec{}, arg);
    }
  };
  (one(args), ...);
  if (extra) out.push_back(')');
  while (NextVerb(out, fmt, pos, spec)) AppendMissing(out, spec);
  return out;
}

}  // namespace platform
