/*
 * Turns a format string and typed values into text. NextVerb copies literal text up to the next
 * verb and fills a Spec with its flags, width and precision; the Append function for the
 * argument's type then builds the body and passes it to Pad, directly or through AppendDigits or
 * AppendString. The caller keeps the position in the format string between calls, and everything
 * is appended to one output string. Malformed formats leave a "%!" marker in the text instead of
 * failing. Quote also stands alone as a public function.
 */
#include "platform/format.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "platform/error.h"

namespace platform {

namespace {

// Length of the valid UTF-8 sequence at s[i], 0 when invalid.
size_t Utf8Len(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  size_t n;
  uint32_t cp;
  if (c < 0x80) return 1;
  // C0 and C1 could only start overlong forms, and F5 and up would pass U+10FFFF, so the ranges
  // leave them out.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // Must come before the loop, which reads n bytes from i without further bounds checks.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; k++) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Catches what the lead byte alone can't: E0 80 AF decodes to 0x2F, too small for three bytes;
  // ED A0 80 to the surrogate 0xD800; F4 90 80 80 to 0x110000.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return n;
}

void AppendHexByte(std::string& out, unsigned char c) {
  static const char kHex[] = "0123456789abcdef";
  out.append("\\x");
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0xF]);
}

// Width counts bytes, not characters, and a body already wide enough is never cut. The unset
// width, -1, gives no padding.
void Pad(std::string& out, const format_internal::Spec& spec, std::string_view body) {
  const int pad = spec.width > static_cast<int>(body.size()) ? spec.width - static_cast<int>(body.size()) : 0;
  if (spec.minus) {
    out.append(body);
    out.append(pad, ' ');
  } else {
    out.append(pad, ' ');
    out.append(body);
  }
}

void AppendDigits(std::string& out, const format_internal::Spec& spec, bool neg, uint64_t mag) {
  // Ample: the largest 64-bit value has 20 decimal digits.
  char buf[32];
  int n = spec.verb == 'x'   ? snprintf(buf, sizeof buf, "%" PRIx64, mag)
          : spec.verb == 'X' ? snprintf(buf, sizeof buf, "%" PRIX64, mag)
                             : snprintf(buf, sizeof buf, "%" PRIu64, mag);
  std::string digits(buf, n);
  if (spec.precision >= 0 && static_cast<int>(digits.size()) < spec.precision) {
    digits.insert(0, spec.precision - digits.size(), '0');
  }
  std::string sign = neg ? "-" : (spec.plus ? "+" : "");
  // As in printf, a precision or '-' switches zero padding off. The zeros go into the digits
  // before the sign is joined: -42 with "%06d" has length 3, gets 3 zeros and reads "-00042".
  if (spec.zero && !spec.minus && spec.precision < 0 && spec.width > 0) {
    const int len = static_cast<int>(sign.size() + digits.size());
    if (len < spec.width) digits.insert(0, spec.width - len, '0');
  }
  Pad(out, spec, sign + digits);
}

// printf into a string of whatever length the result needs.
template <typename... A>
std::string Printf(const char* fmt, A... args) {
  char small[128];
  // snprintf returns the full length even when the text is cut, so one more call with n + 1 bytes
  // is enough.
  const int n = snprintf(small, sizeof small, fmt, args...);
  if (n < 0) return std::string();
  if (n < static_cast<int>(sizeof small)) return std::string(small, n);
  std::string big(static_cast<size_t>(n) + 1, '\0');
  snprintf(big.data(), big.size(), fmt, args...);
  big.resize(n);
  return big;
}

// The shortest text that reads back as the finite v; exponent form when the decimal exponent is
// below -4 or at least 6 ("100", "0.0001", "1e+06", "1e-05").
std::string ShortestFloat(double v) {
  // Tries 1 to 17 significant digits and stops at the first that strtod turns back into v; 17 are
  // enough for any double.
  for (int p = 1; p <= 17; p++) {
    std::string e = Printf("%.*e", p - 1, v);
    if (strtod(e.c_str(), nullptr) != v && p < 17) continue;
    const int exp = atoi(e.c_str() + e.find('e') + 1);
    if (exp < -4 || exp >= 6) return e;
    // Digits after the point are those left once the exponent is used up: 0.0001 has p 1 and exp
    // -4, giving 4; 100 has p 1 and exp 2, giving -2, raised to 0.
    return Printf("%.*f", std::max(p - 1 - exp, 0), v);
  }
  return Printf("%.17g", v);
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '\a':
        out.append("\\a");
        i++;
        continue;
      case '\b':
        out.append("\\b");
        i++;
        continue;
      case '\f':
        out.append("\\f");
        i++;
        continue;
      case '\n':
        out.append("\\n");
        i++;
        continue;
      case '\r':
        out.append("\\r");
        i++;
        continue;
      case '\t':
        out.append("\\t");
        i++;
        continue;
      case '\v':
        out.append("\\v");
        i++;
        continue;
      case '\\':
        out.append("\\\\");
        i++;
        continue;
      case '"':
        out.append("\\\"");
        i++;
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7F) {
      AppendHexByte(out, c);
      i++;
      continue;
    }
    const size_t n = Utf8Len(s, i);
    // Escapes one byte only and resumes at the next, so a valid character after a broken sequence
    // is kept: E2 followed by "a" gives \xe2a.
    if (n == 0) {
      AppendHexByte(out, c);
      i++;
      continue;
    }
    if (n == 2 && c == 0xC2 && static_cast<unsigned char>(s[i + 1]) < 0xA0) {
      // C1 control characters U+0080..U+009F are not printable.
      char buf[8];
      snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned char>(s[i + 1]));
      out.append(buf);
      i += 2;
      continue;
    }
    out.append(s.substr(i, n));
    i += n;
  }
  out.push_back('"');
  return out;
}

namespace format_internal {

// On true, pos stands just after the verb. On false, pos is at the end, so a further call appends
// nothing and returns false again, which ends the caller's loop.
bool NextVerb(std::string& out, std::string_view fmt, size_t& pos, Spec& spec) {
  while (pos < fmt.size()) {
    const char c = fmt[pos];
    if (c != '%') {
      out.push_back(c);
      pos++;
      continue;
    }
    if (pos + 1 < fmt.size() && fmt[pos + 1] == '%') {
      out.push_back('%');
      pos += 2;
      continue;
    }
    pos++;
    // Flags of the previous verb must not carry over.
    spec = Spec{};
    for (; pos < fmt.size(); pos++) {
      const char f = fmt[pos];
      if (f == '0')
        spec.zero = true;
      else if (f == '-')
        spec.minus = true;
      else if (f == '+')
        spec.plus = true;
      else
        break;
    }
    // A width or precision above kMaxNumber is reported and ignored (no overflow, no huge padding).
    constexpr int kMaxNumber = 1000000;
    auto number = [&]() {
      int n = 0;
      while (pos < fmt.size() && fmt[pos] >= '0' && fmt[pos] <= '9') {
        // Stops adding once n passes the limit, so n stays near ten million at most and fits an
        // int, while the remaining digits are still skipped and the verb after them is found.
        if (n <= kMaxNumber) n = n * 10 + (fmt[pos] - '0');
        pos++;
      }
      return n > kMaxNumber ? -1 : n;
    };
    // Leading zeros were already taken as flags, so a width starts with 1 to 9.
    if (pos < fmt.size() && fmt[pos] >= '1' && fmt[pos] <= '9') {
      spec.width = number();
      if (spec.width < 0) out.append("%!(BADWIDTH)");
    }
    if (pos < fmt.size() && fmt[pos] == '.') {
      pos++;
      // A '.' without digits gives precision 0, not "unset".
      spec.precision = number();
      if (spec.precision < 0) out.append("%!(BADPREC)");
    }
    if (pos >= fmt.size()) {
      out.append("%!(NOVERB)");
      return false;
    }
    spec.verb = fmt[pos++];
    return true;
  }
  return false;
}

void AppendMissing(std::string& out, const Spec& spec) {
  out.append("%!");
  out.push_back(spec.verb);
  out.append("(MISSING)");
}

void AppendInt(std::string& out, const Spec& spec, int64_t v) {
  // Negates in unsigned arithmetic, because the smallest int64_t has no positive counterpart: its
  // magnitude comes out as 9223372036854775808.
  const uint64_t mag = v < 0 ? (~static_cast<uint64_t>(v) + 1) : static_cast<uint64_t>(v);
  if (spec.verb == 'f' || spec.verb == 'g' || spec.verb == 'e')
    return AppendDouble(out, spec, static_cast<double>(v));
  AppendDigits(out, spec, v < 0, mag);
}

void AppendUint(std::string& out, const Spec& spec, uint64_t v) {
  if (spec.verb == 'f' || spec.verb == 'g' || spec.verb == 'e')
    return AppendDouble(out, spec, static_cast<double>(v));
  AppendDigits(out, spec, false, v);
}

void AppendDouble(std::string& out, const Spec& spec, double v) {
  char verb = spec.verb;
  // Verbs such as v, s or d fall back to g, and so to the shortest text when no precision is
  // given.
  if (verb != 'f' && verb != 'e' && verb != 'g' && verb != 'E' && verb != 'G') verb = 'g';
  // Handled before the zero padding below, so "%06f" of infinity is padded with blanks, not zeros.
  if (!std::isfinite(v)) {
    // The system's own texts for the values printf spells "inf" and "nan".
    const char* body = std::isnan(v) ? (spec.plus ? "+NaN" : "NaN") : (v > 0 ? "+Inf" : "-Inf");
    return Pad(out, spec, body);
  }
  std::string body;
  if (spec.precision < 0 && (verb == 'g' || verb == 'G')) {
    body = ShortestFloat(v);
    if (verb == 'G') {
      for (char& c : body) c = c == 'e' ? 'E' : c;
    }
  } else {
    const std::string f = std::string("%.*") + verb;
    body = Printf(f.c_str(), spec.precision < 0 ? 6 : spec.precision, v);
  }
  if (spec.plus && body[0] != '-') body.insert(0, 1, '+');
  if (spec.zero && !spec.minus && spec.width > static_cast<int>(body.size())) {
    // Zeros go after the sign: -3.14159 under "%08.3f" is "-3.142", 6 bytes, and becomes
    // "-003.142".
    const size_t sign = body[0] == '-' || body[0] == '+' ? 1 : 0;
    body.insert(sign, spec.width - body.size(), '0');
  }
  Pad(out, spec, body);
}

void AppendString(std::string& out, const Spec& spec, std::string_view s) {
  // Quoting comes before padding, so the width covers the quotes and escapes too.
  if (spec.verb == 'q') return Pad(out, spec, Quote(s));
  if (spec.verb == 'x' || spec.verb == 'X') {
    static const char kLower[] = "0123456789abcdef";
    static const char kUpper[] = "0123456789ABCDEF";
    const char* digits = spec.verb == 'x' ? kLower : kUpper;
    std::string hex;
    for (unsigned char c : s) {
      hex.push_back(digits[c >> 4]);
      hex.push_back(digits[c & 0xF]);
    }
    return Pad(out, spec, hex);
  }
  Pad(out, spec, s);
}

void AppendError(std::string& out, const Spec& spec, const Error& e) {
  // An Error that holds no failure reads "<nil>".
  AppendString(out, spec, e ? std::string_view(e.message()) : std::string_view("<nil>"));
}

}  // namespace format_internal

}  // namespace platform
