// The queriers behind Querier and the postings selection that block and head deletion share with
// them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "quildra/querier.h"

namespace quildra {

// Turns label matchers into postings over one index. The index is not owned and must outlive the
// reader and the postings it hands out.
class postingsReader {
 public:
  explicit postingsReader(const IndexReader& index) : index_(index) {}

  // The postings of the series that ms select, in the index's label-set order (SortedPostings), and
  // the names that equality matchers with an empty value ask to be missing or empty. Index errors
  // travel inside the postings.
  std::pair<std::unique_ptr<Postings>, std::vector<std::string>> Select(const Matchers& ms) const;
  // The postings of one matcher.
  std::unique_ptr<Postings> selectSingle(const labels::Matcher& m) const;

 private:
  const IndexReader& index_;
};

inline postingsReader newPostingsReader(const IndexReader& ir) { return postingsReader(ir); }

// Whether lset carries a non-empty value for one of the names that Select asked to be absent: such a
// series is not selected.
inline bool carriesAbsentLabel(const labels::Labels& lset, const std::vector<std::string>& absent) {
  for (const std::string& name : absent) {
    if (!lset.Get(name).empty()) return true;
  }
  return false;
}

// The values of ts (single-name tuples, ascending) that start with m's prefix. A tuple that cannot be
// read while searching fails with "Failed to read tuple %d/%d" and no values; one that fails while
// collecting gives the values found so far and its error.
std::pair<std::vector<std::string>, Error> tuplesByPrefix(const labels::PrefixMatcher& m,
                                                          const StringTuples& ts);

// The union of two ascending lists, each value once.
std::vector<std::string> mergeStrings(const std::vector<std::string>& a, const std::vector<std::string>& b);

// The querier over one block for [mint, maxt]. Owns its three readers; Close (or destruction) closes
// them, each once.
class blockQuerier final : public Querier {
 public:
  blockQuerier(std::unique_ptr<IndexReader> index, std::unique_ptr<ChunkReader> chunks,
               std::unique_ptr<TombstoneReader> tombstones, int64_t mint, int64_t maxt);
  ~blockQuerier() override;
  blockQuerier(const blockQuerier&) = delete;
  blockQuerier& operator=(const blockQuerier&) = delete;

  // Closes the index, chunk and tombstone readers in this order, each whatever the others return. A
  // second Close does nothing.
  Error Close() override;
  Result<std::vector<std::string>> LabelValues(const std::string& name) override;
  Result<std::vector<std::string>> LabelValuesFor(const std::string& name, const labels::Label& l) override;
  std::unique_ptr<SeriesSet> Select(const Matchers& ms) override;

 private:
  std::unique_ptr<IndexReader> index_;
  std::unique_ptr<ChunkReader> chunks_;
  std::unique_ptr<TombstoneReader> tombstones_;
  int64_t mint_;
  int64_t maxt_;
  bool closed_ = false;
};

// The querier over several block queriers, in the database's order (blocks by time, the head last).
// Series with one label set in several blocks are chained, earlier blocks first.
class querier final : public Querier {
 public:
  explicit querier(std::vector<std::unique_ptr<Querier>> blocks) : blocks_(std::move(blocks)) {}

  // Closes every block querier; reports all failures together.
  Error Close() override;
  Result<std::vector<std::string>> LabelValues(const std::string& name) override;
  Result<std::vector<std::string>> LabelValuesFor(const std::string& name, const labels::Label& l) override;
  std::unique_ptr<SeriesSet> Select(const Matchers& ms) override;

 private:
  std::vector<std::unique_ptr<Querier>> blocks_;
};

}  // namespace quildra
