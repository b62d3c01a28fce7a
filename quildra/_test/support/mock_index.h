// mockIndex: the reference index of the scenarios. It takes the writer-side calls of an index
// (AddSeries, WriteLabelIndex, WritePostings; there is no AddSymbols, so it is no IndexWriter) and
// answers IndexReader from hash maps. Copies share one state, so a copy handed out as an IndexReader
// sees everything written through another.
#pragma once

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/format.h"
#include "quildra/chunk_files.h"
#include "quildra/errors.h"
#include "quildra/index.h"
#include "quildra/labels/labels.h"
#include "quildra/postings.h"

namespace quildra {

class mockIndex final : public IndexReader {
 public:
  struct stored {
    labels::Labels l;
    std::vector<ChunkMeta> chunks;
  };

  // AddSeries refuses a reference it holds; the stored metas carry no chunk.
  Error AddSeries(uint64_t ref, const labels::Labels& lset, std::span<const ChunkMeta> chunks) {
    if (s_->series.contains(ref)) return platform::Errorf("series with reference %d already added", ref);
    for (const labels::Label& l : lset) {
      s_->symbols.insert(l.Name);
      s_->symbols.insert(l.Value);
    }
    stored st{lset, {chunks.begin(), chunks.end()}};
    for (ChunkMeta& c : st.chunks) c.Chunk = nullptr;
    s_->series.emplace(ref, std::move(st));
    return {};
  }

  // Only single-name indices; the stored values are sorted, and a later call for a name replaces them.
  Error WriteLabelIndex(const std::vector<std::string>& names, const std::vector<std::string>& values) {
    if (names.size() != 1) return platform::Errorf("composite indexes not supported yet");
    std::vector<std::string> sorted = values;
    std::sort(sorted.begin(), sorted.end());
    s_->labelIndex.insert_or_assign(names[0], std::move(sorted));
    return {};
  }

  // Refuses a pair it holds; stores the references of it only when it expands without error.
  Error WritePostings(std::string_view name, std::string_view value, quildra::Postings& it) {
    labels::Label key{std::string(name), std::string(value)};
    if (s_->postingsKeys.contains(std::pair(key.Name, key.Value))) {
      return platform::Errorf("postings for %s=%q already added", name, value);
    }
    auto [list, err] = ExpandPostings(it);
    if (err) return err;
    s_->postingsKeys.emplace(key.Name, key.Value);
    s_->postings->set(key, std::move(list));
    return {};
  }

  Error Close() override { return {}; }

  Result<std::vector<std::vector<std::string>>> LabelIndices() const override {
    std::vector<std::vector<std::string>> res;
    res.reserve(s_->labelIndex.size());
    for (const auto& [name, _] : s_->labelIndex) res.push_back({name});
    return res;
  }

  Result<std::unique_ptr<StringTuples>> LabelValues(const std::vector<std::string>& names) const override {
    if (names.size() != 1) return platform::Fail(platform::Errorf("composite indexes not supported yet"));
    std::vector<std::string> values;
    if (auto it = s_->labelIndex.find(names[0]); it != s_->labelIndex.end()) values = it->second;
    Result<std::unique_ptr<stringTuples>> t = newStringTuples(std::move(values), 1);
    if (!t) return platform::Fail(t.error());
    return std::unique_ptr<StringTuples>(std::move(*t));
  }

  Result<std::unique_ptr<quildra::Postings>> Postings(std::string_view name,
                                                      std::string_view value) const override {
    return s_->postings->get(name, value);
  }

  // By the label sets of the stored series; a reference without one counts as the empty label set.
  std::unique_ptr<quildra::Postings> SortedPostings(std::unique_ptr<quildra::Postings> p) const override {
    auto [refs, err] = ExpandPostings(*p);
    if (err) return ErrPostings(platform::Wrap(err, "expand postings"));
    static const labels::Labels kNone;
    auto lsetOf = [&](uint64_t ref) -> const labels::Labels& {
      auto it = s_->series.find(ref);
      return it == s_->series.end() ? kNone : it->second.l;
    };
    std::sort(refs.begin(), refs.end(),
              [&](uint64_t a, uint64_t b) { return labels::Compare(lsetOf(a), lsetOf(b)) < 0; });
    return newListPostings(std::move(refs));
  }

  Error Series(uint64_t ref, labels::Labels* lset, std::vector<ChunkMeta>* chks) const override {
    auto it = s_->series.find(ref);
    if (it == s_->series.end()) return ErrNotFound;
    *lset = it->second.l;
    *chks = it->second.chunks;
    return {};
  }

  Result<StringSet> Symbols() const override { return s_->symbols; }

  // The stored series of ref, or null.
  const stored* storedSeries(uint64_t ref) const {
    auto it = s_->series.find(ref);
    return it == s_->series.end() ? nullptr : &it->second;
  }
  // The postings table and the label index, for scenarios that walk them.
  const memPostings& postingsTable() const { return *s_->postings; }
  const absl::flat_hash_map<std::string, std::vector<std::string>>& labelIndex() const {
    return s_->labelIndex;
  }

 private:
  friend mockIndex newMockIndex();

  struct state {
    absl::flat_hash_map<uint64_t, stored> series;
    absl::flat_hash_map<std::string, std::vector<std::string>> labelIndex;
    std::unique_ptr<memPostings> postings;
    // The pairs written, so that a pair is refused even when its list is empty.
    absl::flat_hash_set<std::pair<std::string, std::string>> postingsKeys;
    StringSet symbols;
  };

  std::shared_ptr<state> s_ = std::make_shared<state>();
};

inline mockIndex newMockIndex() {
  mockIndex ix;
  ix.s_->postings = newMemPostings();
  ix.s_->postings->ensureOrder();
  return ix;
}

}  // namespace quildra
