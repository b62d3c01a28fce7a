#include "platform/quantile_stream.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace platform {

namespace {

constexpr size_t kBufferCap = 500;

// A strict weak order on doubles with NaN above everything.
bool TotalLess(double a, double b) { return a < b || (!std::isnan(a) && std::isnan(b)); }

}  // namespace

QuantileStream::QuantileStream(std::span<const QuantileTarget> targets)
    : targets_(targets.begin(), targets.end()) {
  buffer_.reserve(kBufferCap);
}

void QuantileStream::Reset() {
  buffer_.clear();
  samples_.clear();
  n_ = 0;
}

void QuantileStream::Insert(double v) {
  buffer_.push_back(v);
  if (buffer_.size() == kBufferCap) Flush();
}

// The invariant: the minimum over targets (q, e) of 2e*n below the target rank q*n and 2e*r/q from it on.
// The published form lets the bound fall towards the target rank (2e*(n-r)/(1-q) below it); ranks only
// grow as values arrive, so a sample admitted there could later sit at the target rank with more
// uncertainty than allowed (reversed input shows it). This form never decreases in r or n, so a sample
// that satisfies it once satisfies it for good, and the answer for q stays within e*n. Never negative or
// NaN: bad targets cannot break the arithmetic.
double QuantileStream::Invariant(double r, double n) const {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  double m = kInf;
  for (const QuantileTarget& t : targets_) {
    double f;
    if (t.epsilon == 0) {
      f = 0;
    } else if (r < t.quantile * n) {
      f = 2 * t.epsilon * n;
    } else if (t.quantile > 0) {
      f = 2 * t.epsilon * r / t.quantile;
    } else {
      f = r > 0 ? kInf : 2 * t.epsilon * n;  // q = 0: only the minimum's rank matters
    }
    if (!(f >= 0)) f = 0;
    m = std::min(m, f);
  }
  return m;
}

void QuantileStream::Flush() {
  if (buffer_.empty()) return;
  std::sort(buffer_.begin(), buffer_.end(), TotalLess);
  Merge();
  buffer_.clear();
  Compress();
}

// Merges the sorted buffer into samples_. A value that becomes the new minimum or maximum is exact
// (delta 0); one inserted between samples takes the largest uncertainty the invariant allows there.
void QuantileStream::Merge() {
  scratch_.clear();
  scratch_.reserve(samples_.size() + buffer_.size());
  size_t i = 0;
  double r = 0;  // sum of widths before the insertion point
  for (double v : buffer_) {
    while (i < samples_.size() && !TotalLess(v, samples_[i].value)) {
      r += static_cast<double>(samples_[i].width);
      scratch_.push_back(samples_[i++]);
    }
    ++n_;
    int64_t delta = 0;
    if (!scratch_.empty() && i < samples_.size()) {
      const double n = static_cast<double>(n_);
      const double f = std::floor(std::min(Invariant(r, n), n)) - 1;
      delta = f > 0 ? static_cast<int64_t>(f) : 0;
    }
    scratch_.push_back(Sample{v, 1, delta});
    r += 1;
  }
  while (i < samples_.size()) scratch_.push_back(samples_[i++]);
  samples_.swap(scratch_);
}

// Folds each sample into its successor where the invariant allows, from the top down. The first sample
// (the exact minimum) and the last (the exact maximum) always stay.
void QuantileStream::Compress() {
  if (samples_.size() < 3) return;
  const double n = static_cast<double>(n_);
  scratch_.clear();
  scratch_.push_back(samples_.back());
  double r = n - static_cast<double>(samples_.back().width);  // sum of widths before the current sample
  for (size_t i = samples_.size() - 2; i >= 1; --i) {
    const Sample& s = samples_[i];
    r -= static_cast<double>(s.width);
    Sample& next = scratch_.back();
    if (static_cast<double>(s.width + next.width + next.delta) <= Invariant(r, n)) {
      next.width += s.width;
    } else {
      scratch_.push_back(s);
    }
  }
  scratch_.push_back(samples_.front());
  std::reverse(scratch_.begin(), scratch_.end());
  samples_.swap(scratch_);
}

double QuantileStream::Query(double q) {
  Flush();
  if (samples_.empty()) return std::numeric_limits<double>::quiet_NaN();
  if (std::isnan(q)) return std::numeric_limits<double>::quiet_NaN();
  const double n = static_cast<double>(n_);
  const double t = std::ceil(std::clamp(q, 0.0, 1.0) * n);
  const double bound = t + Invariant(t, n) / 2;
  double r = 0;  // lower bound of the rank of samples_[i-1]
  for (size_t i = 1; i < samples_.size(); ++i) {
    r += static_cast<double>(samples_[i - 1].width);
    if (r + static_cast<double>(samples_[i].width + samples_[i].delta) > bound) return samples_[i - 1].value;
  }
  return samples_.back().value;
}

}  // namespace platform
