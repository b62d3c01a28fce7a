/*
 * Reads sample lines from a byte buffer with a hand-written state machine. Each Next runs Lex over
 * one line, which parses the value and timestamp but records the name and labels only as buffer
 * offsets. Metric then cuts the strings out of the buffer, so label text is copied and unescaped
 * only when a caller asks for it. Metric therefore describes the line of the latest Next, and the
 * buffer must still be there when it is called. Errors and the end of the input both leave Lex
 * through Stop, after which Next keeps returning false.
 */
#include "pkg/textparse/parse.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace pkg::textparse {

const platform::Error ErrNoTokenFound = platform::Error::New("no token found");
const platform::Error ErrInvalidUTF8 = platform::Error::New("Invalid UTF-8 label value.");

namespace {

// Where the lexer stands within a line.
enum class State {
  kLineStart,    // blanks, comments, or a metric name
  kAfterName,    // "{", or blanks and then "{" or the value
  kValue,        // the sample value
  kAfterValue,   // blanks, an optional timestamp, the end of the line
  kInBraces,     // a label, a separating ",", or "}"
  kLabelName,    // the rest of a label name, then "="
  kBeforeQuote,  // the opening quote of a label value
  kQuotedValue,  // a label value up to its closing quote
};

// Byte classes, looked up in one table.
enum : uint8_t {
  // Each class is its own bit, so one lookup can test several classes at once: IsLabelNameChar
  // tests 8 | 4 = 12.
  kSpaceTab = 1,
  kNewline = 2,
  kDigit = 4,
  kLabelStart = 8,  // a-z A-Z _
  kColon = 16,
  kEndsValue = 32,  // zero, blanks
};

// Bytes not set here stay 0 and belong to no class. A "-" or "." therefore cannot be part of a
// name, yet does not end a value.
constexpr std::array<uint8_t, 256> kClass = [] {
  std::array<uint8_t, 256> t{};
  t[' '] = t['\t'] = kSpaceTab | kEndsValue;
  t['\n'] = t['\r'] = kNewline | kEndsValue;
  t[0] = kEndsValue;
  for (int c = '0'; c <= '9'; c++) t[c] = kDigit;
  for (int c = 'a'; c <= 'z'; c++) t[c] = kLabelStart;
  for (int c = 'A'; c <= 'Z'; c++) t[c] = kLabelStart;
  t['_'] = kLabelStart;
  t[':'] = kColon;
  return t;
}();

// Where char is signed, bytes from 0x80 up would be negative indexes without the cast.
bool Is(char c, uint8_t cls) { return (kClass[static_cast<unsigned char>(c)] & cls) != 0; }
bool IsSpaceTab(char c) { return Is(c, kSpaceTab); }
bool IsNewline(char c) { return Is(c, kNewline); }
bool IsBlank(char c) { return Is(c, kSpaceTab | kNewline); }
bool IsDigit(char c) { return Is(c, kDigit); }
bool IsLabelNameStart(char c) { return Is(c, kLabelStart); }
bool IsLabelNameChar(char c) { return Is(c, kLabelStart | kDigit); }
bool IsMetricNameStart(char c) { return Is(c, kLabelStart | kColon); }
bool IsMetricNameChar(char c) { return Is(c, kLabelStart | kDigit | kColon); }
bool EndsValue(char c) { return Is(c, kEndsValue); }

// Well-formed UTF-8: no stray continuation bytes, no overlong forms, no surrogates, nothing above
// U+10FFFF.
bool ValidUTF8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    // Eight ASCII bytes at a time.
    if (end - p >= 8) {
      // memcpy reads the word without alignment or aliasing trouble. The mask keeps the top bit of
      // each byte, which is clear in ASCII.
      uint64_t w;
      std::memcpy(&w, p, 8);
      if ((w & 0x8080808080808080ULL) == 0) {
        p += 8;
        continue;
      }
    }
    const unsigned char c = *p;
    if (c < 0x80) {
      p++;
      continue;
    }
    size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      // After E0, a second byte below A0 would be an overlong form; after ED, one above 9F would
      // encode a surrogate, as ED A0 80 does for U+D800.
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      // After F0, a second byte below 90 would be overlong; after F4, one above 8F would pass
      // U+10FFFF.
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    // The length test must come first: it keeps p[1] and the loop below inside the buffer when a
    // sequence is cut short at the end.
    if (static_cast<size_t>(end - p) < len || p[1] < lo || p[1] > hi) return false;
    for (size_t k = 2; k < len; k++) {
      if ((p[k] & 0xC0) != 0x80) return false;
    }
    p += len;
  }
  return true;
}

// \" \\ \n \t become the byte they stand for; any other backslash sequence stays as written.
std::string Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    // A backslash as the last byte has nothing to escape and is copied. For an unknown sequence
    // such as \q the switch falls through to the copy below, and the q follows on the next turn.
    if (s[i] == '\\' && i + 1 < s.size()) {
      switch (s[i + 1]) {
        case '"':
        case '\\':
          out.push_back(s[++i]);
          continue;
        case 'n':
          out.push_back('\n');
          i++;
          continue;
        case 't':
          out.push_back('\t');
          i++;
          continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

platform::Result<double> ParseValue(std::string_view s) {
  // Matched before from_chars, which would accept this spelling too but choose its own NaN bits.
  if (s == "NaN") return kNormalNaN;
  std::string_view num = s;
  // from_chars takes no leading plus, so one is dropped. "+-1" and "++1" keep theirs and are
  // refused as invalid.
  if (num.size() > 1 && num[0] == '+' && num[1] != '+' && num[1] != '-') num.remove_prefix(1);
  double v = 0;
  const char* end = num.data() + num.size();
  const auto [p, ec] = std::from_chars(num.data(), end, v);
  // Requiring p == end refuses trailing bytes, as in "1.5x".
  if (p == end && ec == std::errc()) return v;
  if (p == end && ec == std::errc::result_out_of_range) {
    // An underflow reads as the nearest representable value (zero or a subnormal); an overflow is
    // an error.
    const std::string copy(num);
    // strtod needs a terminated string, hence the copy. "1e-999" gives 0 and is accepted, "1e999"
    // gives infinity and is refused.
    v = std::strtod(copy.c_str(), nullptr);
    if (std::isfinite(v)) return v;
    return platform::Fail(platform::Errorf("sample value %q out of range", s));
  }
  return platform::Fail(platform::Errorf("invalid sample value %q", s));
}

platform::Result<int64_t> ParseTimestamp(std::string_view s) {
  int64_t t = 0;
  const char* end = s.data() + s.size();
  const auto [p, ec] = std::from_chars(s.data(), end, t);
  if (ec == std::errc::result_out_of_range)
    return platform::Fail(platform::Errorf("timestamp %q out of range", s));
  if (p != end || ec != std::errc()) return platform::Fail(platform::Errorf("invalid timestamp %q", s));
  return t;
}

}  // namespace

bool Parser::Next() {
  if (err_) return false;
  return Lex();
}

platform::Error Parser::Err() const {
  // The end of the input is stored as an error so that Next stays false; here it turns back into
  // no error.
  if (err_ == platform::ErrEOF) return {};
  return err_;
}

bool Parser::Stop(platform::Error err) {
  err_ = std::move(err);
  // With no offsets Metric returns at once, so it cannot cut strings from a half-read line.
  offsets_.clear();
  return false;
}

bool Parser::Lex() {
  offsets_.clear();
  // The timestamp is optional, so one left from the previous line would otherwise show up on a
  // line without any.
  ts_.reset();
  const size_t n = b_.size();
  const auto skip_space_tab = [&] {
    while (i_ < n && IsSpaceTab(b_[i_])) i_++;
  };
  State st = State::kLineStart;
  for (;;) {
    switch (st) {
      case State::kLineStart: {
        while (i_ < n && IsBlank(b_[i_])) i_++;
        // A zero byte where a line would start ends the input, even if more bytes follow.
        if (i_ >= n || b_[i_] == '\0') return Stop(platform::ErrEOF);
        if (b_[i_] == '#') {
          // A comment runs to its newline; one cut short by a carriage return or the end is refused.
          const size_t e = b_.find_first_of("\r\n", i_);
          if (e == std::string_view::npos || b_[e] == '\r') return Stop(ErrNoTokenFound);
          // The state stays kLineStart, so the next turn of the loop looks at the line after the
          // comment.
          i_ = e + 1;
          break;
        }
        if (!IsMetricNameStart(b_[i_])) return Stop(ErrNoTokenFound);
        mstart_ = i_;
        while (++i_ < n && IsMetricNameChar(b_[i_])) {
        }
        // For a line without braces this is already the end of the series part; a closing brace
        // moves it later.
        mend_ = i_;
        offsets_.push_back(i_);
        st = State::kAfterName;
        break;
      }
      case State::kAfterName:
        if (i_ < n && b_[i_] == '{') {
          i_++;
          st = State::kInBraces;
          break;
        }
        if (i_ >= n || !IsSpaceTab(b_[i_])) return Stop(ErrNoTokenFound);
        skip_space_tab();
        if (i_ < n && b_[i_] == '{') {
          i_++;
          st = State::kInBraces;
        } else {
          st = State::kValue;
        }
        break;
      case State::kValue: {
        // No blank is needed after a closing brace: {a="b"}1 reads as the value 1.
        skip_space_tab();
        const size_t vstart = i_;
        while (i_ < n && !EndsValue(b_[i_])) i_++;
        // Newlines end a value too, so a missing value is found empty here instead of being taken
        // from the next line.
        if (i_ == vstart) return Stop(ErrNoTokenFound);
        auto v = ParseValue(b_.substr(vstart, i_ - vstart));
        if (!v) return Stop(v.error());
        val_ = *v;
        st = State::kAfterValue;
        break;
      }
      case State::kAfterValue: {
        if (i_ >= n || b_[i_] == '\0') return true;  // the last line; the next Lex reports the end
        const char c = b_[i_];
        if (IsSpaceTab(c)) {
          i_++;
        } else if (IsDigit(c) && !ts_) {
          // A line has at most one timestamp: in "up 1 5 6" the 6 finds ts_ set and is refused
          // below. A minus sign is refused as well, since it is not a digit.
          const size_t tstart = i_;
          while (i_ < n && IsDigit(b_[i_])) i_++;
          auto t = ParseTimestamp(b_.substr(tstart, i_ - tstart));
          if (!t) return Stop(t.error());
          ts_ = *t;
        } else if (IsNewline(c)) {
          while (i_ < n && IsNewline(b_[i_])) i_++;
          return true;
        } else {
          return Stop(ErrNoTokenFound);
        }
        break;
      }
      case State::kInBraces:
        skip_space_tab();
        if (i_ >= n) return Stop(ErrNoTokenFound);
        if (b_[i_] == ',') {
          // Commas are just stepped over, so a trailing one, as in {a="b",}, is accepted.
          i_++;
        } else if (b_[i_] == '}') {
          mend_ = ++i_;
          st = State::kValue;
        } else if (IsLabelNameStart(b_[i_])) {
          offsets_.push_back(i_);
          st = State::kLabelName;
        } else {
          // Also a label written without a name: "=" where its name should start.
          return Stop(ErrNoTokenFound);
        }
        break;
      case State::kLabelName:
        while (i_ < n && IsLabelNameChar(b_[i_])) i_++;
        // Recorded before blanks are skipped, so that blanks before the "=" stay out of the name.
        offsets_.push_back(i_);
        skip_space_tab();
        if (i_ >= n || b_[i_] != '=') return Stop(ErrNoTokenFound);
        i_++;
        st = State::kBeforeQuote;
        break;
      case State::kBeforeQuote:
        while (i_ < n && (IsSpaceTab(b_[i_]) || b_[i_] == '\0')) i_++;
        if (i_ >= n || b_[i_] != '"') return Stop(ErrNoTokenFound);
        offsets_.push_back(++i_);
        st = State::kQuotedValue;
        break;
      case State::kQuotedValue: {
        const size_t vstart = offsets_.back();
        for (;;) {
          const char* from = b_.data() + i_;
          // Finds the next quote, then looks for a backslash only in front of it. With a\"b" the
          // first quote is at 2 and the backslash at 1, so the scan resumes at 3 and the quote at
          // 4 closes the value.
          const auto* quote = static_cast<const char*>(std::memchr(from, '"', n - i_));
          const size_t span = quote != nullptr ? static_cast<size_t>(quote - from) : n - i_;
          const auto* bs = static_cast<const char*>(std::memchr(from, '\\', span));
          if (bs == nullptr) {
            i_ += span;
            if (quote == nullptr) return Stop(ErrNoTokenFound);
            break;
          }
          // A backslash takes the next byte with it, unless that is a newline or the input ends.
          i_ += static_cast<size_t>(bs - from);
          if (i_ + 1 >= n || b_[i_ + 1] == '\n') return Stop(ErrNoTokenFound);
          i_ += 2;
        }
        // Checking the raw bytes is enough, because Unescape only swaps ASCII for ASCII.
        if (!ValidUTF8(b_.substr(vstart, i_ - vstart))) return Stop(ErrInvalidUTF8);
        offsets_.push_back(i_++);
        st = State::kInBraces;
        break;
      }
    }
  }
}

std::string Parser::Metric(labels::Labels* l) const {
  if (offsets_.empty()) return {};
  const size_t first = l->size();
  l->push_back(labels::Label{"__name__", std::string(b_.substr(mstart_, offsets_[0] - mstart_))});
  // offsets_[0] is the end of the metric name and each label adds four entries. Two labels make 9
  // entries, so k takes 1 and 5.
  for (size_t k = 1; k + 4 <= offsets_.size(); k += 4) {
    const std::string_view name = b_.substr(offsets_[k], offsets_[k + 1] - offsets_[k]);
    const std::string_view value = b_.substr(offsets_[k + 2], offsets_[k + 3] - offsets_[k + 2]);
    l->push_back(labels::Label{std::string(name), value.find('\\') == std::string_view::npos
                                                      ? std::string(value)
                                                      : Unescape(value)});
  }
  // The + 1 keeps "__name__" in front even of names that sort before it, such as "A". Labels
  // already in *l are not moved, and equal names keep their written order.
  std::stable_sort(l->begin() + static_cast<std::ptrdiff_t>(first) + 1, l->end(),
                   [](const labels::Label& a, const labels::Label& b) { return a.Name < b.Name; });
  return std::string(b_.substr(mstart_, mend_ - mstart_));
}

}  // namespace pkg::textparse
