/*
 * Turns label matchers into sets of series and lists label values, for one block or for several.
 * In a block, each matcher becomes postings from the index, these are intersected and sorted, and
 * the result is wrapped in layers that look up the series, attach their chunks and keep to the
 * time range. Over several blocks the work is split in halves and the two results are merged,
 * which relies on ascending order from each block. A failure while selecting travels in the
 * postings and surfaces when the set is read, whereas label values and opening report theirs
 * directly.
 */
#include <algorithm>
#include <utility>

#include "platform/format.h"
#include "quildra/errors.h"
#include "quildra/multi_error.h"
#include "quildra/querier_internal.h"
#include "quildra/series_set_internal.h"

namespace quildra {

namespace {

const Error errNotImplemented = Error::New("not implemented");

// The value of the single-name tuple i of ts.
Result<std::string> tupleValue(const StringTuples& ts, int i) {
  Result<std::vector<std::string>> tuple = ts.At(i);
  if (!tuple) return platform::Fail(tuple.error());
  if (tuple->empty()) return platform::Fail(platform::Wrapf(errInvalidSize, "label index tuple %d", i));
  return std::move(tuple->front());
}

// Whether the first len(prefix) bytes of v compare not less than prefix.
bool cutNotLess(std::string_view v, std::string_view prefix) { return v.substr(0, prefix.size()) >= prefix; }

// Halving keeps the merge tree shallow: five queriers split into 2 and 3, then 1+1 and 1+2, so a
// series passes at most 3 merges, where adding one querier at a time would need up to 4. The first
// half stays the left argument, which keeps earlier blocks ahead of later ones.
std::unique_ptr<SeriesSet> sel(std::span<const std::unique_ptr<Querier>> qs, const Matchers& ms) {
  if (qs.empty()) return std::make_unique<nopSeriesSet>();
  if (qs.size() == 1) return qs.front()->Select(ms);
  const size_t l = qs.size() / 2;
  return newMergedSeriesSet(sel(qs.first(l), ms), sel(qs.subspan(l), ms));
}

Result<std::vector<std::string>> lvals(std::span<const std::unique_ptr<Querier>> qs,
                                       const std::string& name) {
  if (qs.empty()) return std::vector<std::string>{};
  if (qs.size() == 1) return qs.front()->LabelValues(name);
  const size_t l = qs.size() / 2;
  Result<std::vector<std::string>> s1 = lvals(qs.first(l), name);
  if (!s1) return s1;
  Result<std::vector<std::string>> s2 = lvals(qs.subspan(l), name);
  if (!s2) return s2;
  return mergeStrings(*s1, *s2);
}

}  // namespace

std::pair<std::unique_ptr<Postings>, std::vector<std::string>> postingsReader::Select(
    const Matchers& ms) const {
  std::vector<std::unique_ptr<Postings>> its;
  std::vector<std::string> absent;
  for (const std::shared_ptr<labels::Matcher>& m : ms) {
    if (m == nullptr) {
      its.push_back(ErrPostings(Error::New("nil matcher")));
      continue;
    }
    // An equality matcher that accepts the empty value asks for the label to be missing or empty:
    // postings cannot express that, the series sets check it.
    if (const auto* em = dynamic_cast<const labels::EqualMatcher*>(m.get());
        em != nullptr && em->Matches("")) {
      absent.emplace_back(em->Name());
      continue;
    }
    its.push_back(selectSingle(*m));
  }
  return {index_.SortedPostings(Intersect(std::move(its))), std::move(absent)};
}

// An equality matcher names its one postings list directly. Other kinds first find the label's
// values that they accept, then merge the postings of those values, so their cost grows with the
// number of accepted values.
std::unique_ptr<Postings> postingsReader::selectSingle(const labels::Matcher& m) const {
  const std::string name(m.Name());
  if (const auto* em = dynamic_cast<const labels::EqualMatcher*>(&m)) {
    Result<std::unique_ptr<Postings>> p = index_.Postings(name, em->Value());
    if (!p) return ErrPostings(p.error());
    return std::move(*p);
  }

  Result<std::unique_ptr<StringTuples>> tpls = index_.LabelValues({name});
  if (!tpls) return ErrPostings(tpls.error());

  std::vector<std::string> res;
  if (const auto* pm = dynamic_cast<const labels::PrefixMatcher*>(&m)) {
    auto [vals, err] = tuplesByPrefix(*pm, **tpls);
    if (err) return ErrPostings(err);
    res = std::move(vals);
  } else {
    for (int i = 0; i < (*tpls)->Len(); i++) {
      Result<std::string> v = tupleValue(**tpls, i);
      if (!v) return ErrPostings(v.error());
      if (m.Matches(*v)) res.push_back(std::move(*v));
    }
  }
  if (res.empty()) return EmptyPostings();

  std::vector<std::unique_ptr<Postings>> rit;
  rit.reserve(res.size());
  for (const std::string& v : res) {
    Result<std::unique_ptr<Postings>> p = index_.Postings(name, v);
    // One unreadable list fails the whole matcher, since a union without it would silently lack
    // series.
    if (!p) return ErrPostings(p.error());
    rit.push_back(std::move(*p));
  }
  return Merge(std::move(rit));
}

// For the values a, ab, abc, abd, b and the prefix ab, the search probes position 2 (abc, cut to
// ab, counts as found), then 1 (ab, found), then 0 (a, less), and ends with lo at 1. Collecting
// from there gives ab, abc and abd and stops at b.
std::pair<std::vector<std::string>, Error> tuplesByPrefix(const labels::PrefixMatcher& m,
                                                          const StringTuples& ts) {
  const std::string_view prefix = m.Prefix();
  const int n = ts.Len();

  // The first position whose value, cut to the prefix's length, is not less than the prefix. A
  // position that cannot be read counts as found, and the search reports its error.
  Error searchErr;
  int lo = 0, hi = n;
  while (lo < hi) {
    const int mid = lo + (hi - lo) / 2;
    Result<std::string> v = tupleValue(ts, mid);
    bool found;
    if (!v) {
      // The search goes on to the left after a failed read, so a later failure replaces this one
      // and the caller gets the last.
      searchErr = platform::Wrapf(v.error(), "Failed to read tuple %d/%d", mid, n);
      found = true;
    } else {
      found = cutNotLess(*v, prefix);
    }
    if (found) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  if (searchErr) return {{}, searchErr};

  std::vector<std::string> matches;
  for (int i = lo; i < n; i++) {
    Result<std::string> v = tupleValue(ts, i);
    if (!v) return {std::move(matches), v.error()};
    if (!v->starts_with(prefix)) break;
    matches.push_back(std::move(*v));
  }
  return {std::move(matches), Error()};
}

// Walks both lists in step, taking the smaller head and advancing both on a tie: a, c and b, c
// give a, b, c. A value repeated inside one input can stay repeated, so each input must hold its
// values once.
std::vector<std::string> mergeStrings(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::vector<std::string> res;
  // A guess at the union's size, the longer list plus a ninth: 90 and 80 values reserve room for
  // 100. The vector grows if more are needed.
  res.reserve(std::max(a.size(), b.size()) * 10 / 9);
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const int d = a[i].compare(b[j]);
    if (d == 0) {
      res.push_back(a[i]);
      i++;
      j++;
    } else if (d < 0) {
      res.push_back(a[i++]);
    } else {
      res.push_back(b[j++]);
    }
  }
  res.insert(res.end(), a.begin() + static_cast<std::ptrdiff_t>(i), a.end());
  res.insert(res.end(), b.begin() + static_cast<std::ptrdiff_t>(j), b.end());
  return res;
}

Result<std::unique_ptr<Querier>> NewBlockQuerier(BlockReader& b, int64_t mint, int64_t maxt) {
  Result<std::unique_ptr<IndexReader>> indexr = b.Index();
  if (!indexr) return platform::Fail(platform::Wrap(indexr.error(), "open index reader"));
  Result<std::unique_ptr<ChunkReader>> chunkr = b.Chunks();
  if (!chunkr) {
    // No blockQuerier exists yet to close this reader. The result of closing is dropped so that
    // the caller sees why opening failed.
    closeAll(*indexr);
    return platform::Fail(platform::Wrap(chunkr.error(), "open chunk reader"));
  }
  Result<std::unique_ptr<TombstoneReader>> tombsr = b.Tombstones();
  if (!tombsr) {
    closeAll(*indexr, *chunkr);
    return platform::Fail(platform::Wrap(tombsr.error(), "open tombstone reader"));
  }
  return std::make_unique<blockQuerier>(std::move(*indexr), std::move(*chunkr), std::move(*tombsr), mint,
                                        maxt);
}

blockQuerier::blockQuerier(std::unique_ptr<IndexReader> index, std::unique_ptr<ChunkReader> chunks,
                           std::unique_ptr<TombstoneReader> tombstones, int64_t mint, int64_t maxt)
    : index_(std::move(index)),
      chunks_(std::move(chunks)),
      tombstones_(std::move(tombstones)),
      mint_(mint),
      maxt_(maxt) {}

blockQuerier::~blockQuerier() { (void)Close(); }

Error blockQuerier::Close() {
  if (closed_) return Error();
  // Set before closing, so readers whose close failed are not closed again by the destructor.
  closed_ = true;
  return closeAll(index_, chunks_, tombstones_);
}

Result<std::vector<std::string>> blockQuerier::LabelValues(const std::string& name) {
  Result<std::unique_ptr<StringTuples>> tpls = index_->LabelValues({name});
  if (!tpls) return platform::Fail(tpls.error());
  // Grows with the values read: the number of tuples comes from the file, which may be damaged.
  std::vector<std::string> res;
  for (int i = 0; i < (*tpls)->Len(); i++) {
    Result<std::string> v = tupleValue(**tpls, i);
    if (!v) return platform::Fail(v.error());
    res.push_back(std::move(*v));
  }
  return res;
}

Result<std::vector<std::string>> blockQuerier::LabelValuesFor(const std::string&, const labels::Label&) {
  return platform::Fail(errNotImplemented);
}

// The layers are built from the inside out: postings to series, series to chunks, chunks to
// samples. They get plain pointers to this querier's readers and own none of them. The range goes
// to both outer layers, as a chunk that overlaps it may still hold samples outside.
std::unique_ptr<SeriesSet> blockQuerier::Select(const Matchers& ms) {
  auto [p, absent] = newPostingsReader(*index_).Select(ms);
  return std::make_unique<blockSeriesSet>(
      std::make_unique<populatedChunkSeries>(
          std::make_unique<baseChunkSeries>(std::move(p), index_.get(), tombstones_.get(), std::move(absent)),
          chunks_.get(), mint_, maxt_),
      mint_, maxt_);
}

Error querier::Close() { return closeAll(blocks_); }

Result<std::vector<std::string>> querier::LabelValues(const std::string& name) {
  return lvals(blocks_, name);
}

Result<std::vector<std::string>> querier::LabelValuesFor(const std::string&, const labels::Label&) {
  return platform::Fail(errNotImplemented);
}

std::unique_ptr<SeriesSet> querier::Select(const Matchers& ms) { return sel(blocks_, ms); }

}  // namespace quildra
