#include "velmora/summary.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <semaphore>
#include <span>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "platform/quantile_stream.h"
#include "platform/thread.h"
#include "velmora/duration.h"
#include "velmora/errors.h"
#include "velmora/metric_util.h"

namespace velmora {

const ObjectiveMap& DefObjectives() {
  static const ObjectiveMap objectives = {{0.5, 0.05}, {0.9, 0.01}, {0.99, 0.001}};
  return objectives;
}

namespace {

constexpr std::chrono::nanoseconds kDefMaxAge = std::chrono::minutes(10);
constexpr uint32_t kDefAgeBuckets = 5;
constexpr uint32_t kDefBufCap = 500;

// A strict weak order on doubles (NaN above everything), so objectives and quantiles with NaN sort safely.
bool totalLess(double a, double b) { return a < b || (!std::isnan(a) && std::isnan(b)); }

bool quantileLess(const exposition::Quantile& a, const exposition::Quantile& b) {
  return totalLess(a.quantile(), b.quantile());
}

// Sorts by quantile ascending (an absent quantile counts as 0).
void quantSort(google::protobuf::RepeatedPtrField<exposition::Quantile>* qs) {
  std::sort(
      qs->pointer_begin(), qs->pointer_end(),
      [](const exposition::Quantile* a, const exposition::Quantile* b) { return quantileLess(*a, *b); });
}

// The value reported for a quantile of an empty window.
double emptyQuantile() { return std::bit_cast<double>(uint64_t{0x7FF8000000000001}); }

int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int64_t saturatingAdd(int64_t t, int64_t d) {
  return d > std::numeric_limits<int64_t>::max() - t ? std::numeric_limits<int64_t>::max() : t + d;
}

// Number of steps of width d (> 0) that take from up to at least to (from < to).
int64_t stepsToReach(int64_t from, int64_t to, int64_t d) {
  const uint64_t gap = static_cast<uint64_t>(to) - static_cast<uint64_t>(from);
  return static_cast<int64_t>(gap / static_cast<uint64_t>(d) + (gap % static_cast<uint64_t>(d) != 0));
}

// The moving parts of a summary, with the task that flushes its buffers.
//
// Lock order: bufMtx before mtx. mtx is taken by the thread that starts a flush and released by the
// flush task, so it is a semaphore (a mutex must be released by its owner).
struct summaryState {
  summaryState(const std::vector<platform::QuantileTarget>& targets, std::vector<double> sortedObjectives,
               int64_t streamDuration, uint32_t ageBuckets, uint32_t bufCap)
      : sorted_objectives(std::move(sortedObjectives)), stream_duration(streamDuration), buf_cap(bufCap) {
    hot_buf.reserve(buf_cap);
    cold_buf.reserve(buf_cap);
    streams.reserve(ageBuckets);
    for (uint32_t i = 0; i < ageBuckets; ++i) streams.emplace_back(targets);
    const int64_t expiry = saturatingAdd(nowNanos(), stream_duration);
    head_stream_exp_time = expiry;
    hot_buf_exp_time = expiry;
  }

  summaryState(const summaryState&) = delete;
  summaryState& operator=(const summaryState&) = delete;

  // Waits for a running flush, then ends the flush task.
  ~summaryState() {
    if (!flusher.joinable()) return;
    mtx.acquire();
    stopping = true;
    flush_due.release();
    flusher.join();
  }

  // Holding bufMtx: takes mtx, swaps the buffers and hands the cold one to the flush task, which
  // releases mtx when it has flushed. Does not wait for it. The task is started by the first flush
  // and lives as long as the summary, so a flush costs a hand-off, not a thread start.
  void asyncFlush(int64_t now) {
    mtx.acquire();
    swapBufs(now);
    if (!flusher.joinable()) {
      try {
        flusher = platform::StartThread([this] { flushLoop(); });
      } catch (const std::system_error&) {
        // No thread to be had: flush here rather than lose the observations (the next flush tries
        // again).
        flushColdBuf();
        mtx.release();
        return;
      }
    }
    flush_due.release();
  }

  // The flush task: one flush per hand-off, until the summary goes away.
  void flushLoop() {
    for (;;) {
      flush_due.acquire();
      if (stopping) return;
      flushColdBuf();
      mtx.release();
    }
  }

  // Holding both locks: the hot buffer becomes the cold one and the hot buffer's expiry moves past now.
  void swapBufs(int64_t now) {
    if (!cold_buf.empty()) throw std::logic_error("coldBuf is not empty");
    hot_buf.swap(cold_buf);
    if (now > hot_buf_exp_time) {
      const int64_t steps = stepsToReach(hot_buf_exp_time, now, stream_duration);
      hot_buf_exp_time = saturatingAdd(hot_buf_exp_time, steps * stream_duration);
    }
  }

  // Holding mtx.
  void flushColdBuf() {
    for (double v : cold_buf) {
      for (platform::QuantileStream& s : streams) s.Insert(v);
      ++cnt;
      sum += v;
    }
    cold_buf.clear();
    maybeRotateStreams();
  }

  // Holding mtx: every expired head stream is emptied and the next one takes its place. The number of
  // rotations is computed, so a long pause costs at most one pass over the ring.
  void maybeRotateStreams() {
    if (head_stream_exp_time >= hot_buf_exp_time) return;
    const int64_t rotations = stepsToReach(head_stream_exp_time, hot_buf_exp_time, stream_duration);
    const size_t ring = streams.size();
    const size_t resets = rotations >= static_cast<int64_t>(ring) ? ring : static_cast<size_t>(rotations);
    for (size_t i = 0; i < resets; ++i) {
      streams[head_stream_idx].Reset();
      head_stream_idx = (head_stream_idx + 1) % ring;
    }
    head_stream_idx =
        (head_stream_idx + static_cast<size_t>(rotations - static_cast<int64_t>(resets)) % ring) % ring;
    head_stream_exp_time = hot_buf_exp_time;
  }

  std::mutex buf_mtx;            // guards hot_buf, hot_buf_exp_time and flusher
  std::binary_semaphore mtx{1};  // guards everything else
  // Released once per flush handed to the flusher, and once to stop it (with stopping set before).
  std::binary_semaphore flush_due{0};
  bool stopping = false;
  const std::vector<double> sorted_objectives;
  const int64_t stream_duration;  // nanoseconds, > 0
  const uint32_t buf_cap;
  double sum = 0;
  uint64_t cnt = 0;
  std::vector<double> hot_buf;
  std::vector<double> cold_buf;  // empty whenever mtx is free
  std::vector<platform::QuantileStream> streams;
  size_t head_stream_idx = 0;
  int64_t head_stream_exp_time;  // steady-clock nanoseconds
  int64_t hot_buf_exp_time;
  std::jthread flusher;  // started by the first asyncFlush; joined by the destructor
};

class summary final : public selfCollector<Summary> {
 public:
  summary(DescPtr desc, LabelPairsPtr labelPairs, std::unique_ptr<summaryState> state)
      : desc_(std::move(desc)), label_pairs_(std::move(labelPairs)), st_(std::move(state)) {}

  const DescPtr& Desc() const override { return desc_; }

  void Observe(double v) override {
    std::lock_guard lock(st_->buf_mtx);
    const int64_t now = nowNanos();
    if (now > st_->hot_buf_exp_time) st_->asyncFlush(now);
    st_->hot_buf.push_back(v);
    if (st_->hot_buf.size() >= st_->buf_cap) st_->asyncFlush(now);
  }

  platform::Error Write(exposition::Metric* out) const override {
    exposition::Summary* s = out->mutable_summary();
    s->Clear();
    s->mutable_quantile()->Reserve(static_cast<int>(st_->sorted_objectives.size()));
    {
      std::unique_lock buf_lock(st_->buf_mtx);
      st_->mtx.acquire();
      st_->swapBufs(nowNanos());
    }
    st_->flushColdBuf();
    s->set_sample_count(st_->cnt);
    s->set_sample_sum(st_->sum);
    platform::QuantileStream& head = st_->streams[st_->head_stream_idx];
    for (double q : st_->sorted_objectives) {
      exposition::Quantile* qm = s->add_quantile();
      qm->set_quantile(q);
      qm->set_value(head.Count() > 0 ? head.Query(q) : emptyQuantile());
    }
    st_->mtx.release();
    quantSort(s->mutable_quantile());
    setLabels(label_pairs_, out);
    return {};
  }

 private:
  const DescPtr desc_;
  const LabelPairsPtr label_pairs_;
  const std::unique_ptr<summaryState> st_;
};

class constSummary final : public Metric {
 public:
  constSummary(DescPtr desc, uint64_t count, double sum, std::unordered_map<double, double> quantiles,
               LabelPairsPtr labelPairs)
      : desc_(std::move(desc)),
        count_(count),
        sum_(sum),
        quantiles_(std::move(quantiles)),
        label_pairs_(std::move(labelPairs)) {}

  const DescPtr& Desc() const override { return desc_; }

  platform::Error Write(exposition::Metric* out) const override {
    exposition::Summary* s = out->mutable_summary();
    s->Clear();
    s->set_sample_count(count_);
    s->set_sample_sum(sum_);
    s->mutable_quantile()->Reserve(static_cast<int>(quantiles_.size()));
    for (const auto& [q, v] : quantiles_) {
      exposition::Quantile* qm = s->add_quantile();
      qm->set_quantile(q);
      qm->set_value(v);
    }
    quantSort(s->mutable_quantile());
    setLabels(label_pairs_, out);
    return {};
  }

 private:
  const DescPtr desc_;
  const uint64_t count_;
  const double sum_;
  const std::unordered_map<double, double> quantiles_;
  const LabelPairsPtr label_pairs_;
};

std::shared_ptr<Summary> newSummary(const DescPtr& desc, const SummaryOpts& opts,
                                    std::span<const std::string> labelValues) {
  checkCardinality(*desc, labelValues);
  checkReservedLabel(*desc, "quantile", ErrSummaryLabelQuantile());
  const ObjectiveMap& objectives = opts.Objectives ? *opts.Objectives : DefObjectives();

  std::chrono::nanoseconds max_age = opts.MaxAge;
  if (max_age < std::chrono::nanoseconds::zero()) Stop("illegal max age MaxAge=" + FormatDuration(max_age));
  if (max_age == std::chrono::nanoseconds::zero()) max_age = kDefMaxAge;
  const uint32_t age_buckets = opts.AgeBuckets == 0 ? kDefAgeBuckets : opts.AgeBuckets;
  const uint32_t buf_cap = opts.BufCap == 0 ? kDefBufCap : opts.BufCap;
  // Expiry and rotation step by streamDuration: zero would never move them on.
  const int64_t stream_duration = max_age.count() / age_buckets;
  if (stream_duration == 0) {
    Stop(platform::Format(
        "illegal max age MaxAge=%s for AgeBuckets=%d: each age bucket must last at least 1ns",
        FormatDuration(max_age), age_buckets));
  }

  LabelPairsPtr pairs = makeLabelPairs(desc, labelValues);
  std::vector<platform::QuantileTarget> targets;
  std::vector<double> sorted;
  for (const auto& [q, e] : objectives) {
    targets.push_back({q, e});
    sorted.push_back(q);
  }
  std::sort(sorted.begin(), sorted.end(), totalLess);
  auto state =
      std::make_unique<summaryState>(targets, std::move(sorted), stream_duration, age_buckets, buf_cap);
  return std::make_shared<summary>(desc, std::move(pairs), std::move(state));
}

}  // namespace

std::shared_ptr<Summary> NewSummary(const SummaryOpts& opts) {
  DescPtr desc =
      NewDesc(BuildFQName(opts.Namespace, opts.Subsystem, opts.Name), opts.Help, {}, opts.ConstLabels);
  return newSummary(desc, opts, {});
}

platform::Result<MetricPtr> NewConstSummary(DescPtr desc, uint64_t count, double sum,
                                            std::unordered_map<double, double> quantiles,
                                            std::vector<std::string> labelValues) {
  if (labelValues.size() != desc->variableLabels().size())
    return platform::Fail(ErrInconsistentCardinality());
  LabelPairsPtr pairs = makeLabelPairs(desc, labelValues);
  return std::make_shared<constSummary>(std::move(desc), count, sum, std::move(quantiles), std::move(pairs));
}

MetricPtr MustNewConstSummary(DescPtr desc, uint64_t count, double sum,
                              std::unordered_map<double, double> quantiles,
                              std::vector<std::string> labelValues) {
  auto m = NewConstSummary(std::move(desc), count, sum, std::move(quantiles), std::move(labelValues));
  if (!m) Stop(m.error().message());
  return *std::move(m);
}

}  // namespace velmora
