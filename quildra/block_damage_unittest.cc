// Damage sweeps over a small persisted block: one bit flipped at a time in each of its files (index,
// chunk segment, tombstones, meta.json). Every flip must make opening fail, or make a query fail, or
// leave every query's answer as it was: a damaged block never answers differently without saying so.
//
// A query's answer is what a caller of the block reads through queriers and the index: the selected
// series' label sets and samples over fixed time ranges, every error, the label values, the label
// indices and the symbols. The block's meta (its ULID, range and statistics) is what meta.json itself
// says; that file has no checksum, so a flip that keeps it well-formed may change the meta, and the
// sweep counts such flips apart. The time ranges of the queries are the sweep's own, not the meta's.
//
// Every byte is flipped at one bit (the bit number turning with the offset); QUILDRA_DAMAGE_SWEEP=full
// flips all eight bits of every byte.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "platform/format.h"
#include "platform/fs.h"
#include "platform/test_temp_dir.h"
#include "quildra/block.h"
#include "quildra/block_testutil.h"
#include "quildra/compact.h"
#include "quildra/db.h"
#include "quildra/files.h"
#include "quildra/encoding.h"
#include "quildra/querier.h"

namespace quildra {
namespace {

using testutil::Samples;
using testutil::Series;

constexpr int64_t kMinT = std::numeric_limits<int64_t>::min();
constexpr int64_t kMaxT = std::numeric_limits<int64_t>::max();

// The selections a caller makes; each is answered over every range.
struct selection {
  const char* what;
  Matchers ms;
};

std::vector<selection> selections() {
  std::vector<selection> res = {
      {"all", {labels::NewEqualMatcher("__name__", "m")}},
      {"job=a", {labels::NewEqualMatcher("job", "a")}},
      {"id prefix", {labels::NewPrefixMatcher("id", "s1")}},
      {"id=s3 without job", {labels::NewEqualMatcher("id", "s3"), labels::NewEqualMatcher("job", "")}},
      {"unknown value", {labels::NewEqualMatcher("id", "nope")}},
  };
  // Every pair the block holds, so that every postings list is read.
  for (const char* id : {"s1", "s6", "s11", "s3", "s21", "s26"})
    res.push_back({id, {labels::NewEqualMatcher("id", id)}});
  res.push_back({"job=b", {labels::NewEqualMatcher("job", "b")}});
  return res;
}

const std::pair<int64_t, int64_t> kRanges[] = {{kMinT, kMaxT}, {0, 1000}, {250, 620}};

// One answer of the block: its text, or the error that replaced it.
struct answer {
  std::string text;
  std::string err;  // empty: answered
  friend bool operator==(const answer&, const answer&) = default;
};

// The samples of every series that q selects with ms, with the first error met; q is closed.
answer selectAnswer(Result<std::unique_ptr<Querier>> q, const Matchers& ms) {
  if (!q) return {"", q.error().message()};
  std::ostringstream out;
  std::string err;
  {
    std::unique_ptr<SeriesSet> set = (*q)->Select(ms);
    while (set->Next()) {
      out << set->At()->Labels().String() << ":";
      std::shared_ptr<SeriesIterator> it = set->At()->Iterator();
      while (it->Next()) out << " " << it->At().first << "=" << it->At().second;
      if (Error e = it->Err(); e && err.empty()) err = e.message();
      out << "\n";
    }
    if (Error e = set->Err(); e && err.empty()) err = e.message();
  }
  if (Error e = (*q)->Close(); e && err.empty()) err = e.message();
  return {out.str(), err};
}

// The samples of every series of b selected by s over [mint, maxt], with the first error met.
answer selectAnswer(Block& b, const selection& s, int64_t mint, int64_t maxt) {
  return selectAnswer(NewBlockQuerier(b, mint, maxt), s.ms);
}

// The position of the first series entry of the index bytes b: the second of the table of contents.
uint64_t firstSeriesEntry(std::string_view b) { return decbuf(b.substr(b.size() - 52 + 8, 8)).be64(); }

// b with one bit flipped in the payload of its first series entry, which follows a one-byte length.
std::string withFirstSeriesEntryFlipped(std::string b) {
  const uint64_t at = firstSeriesEntry(b) + 2;
  b[at] = static_cast<char>(b[at] ^ 0x10);
  return b;
}

answer labelValuesAnswer(Block& b, const std::string& name) {
  Result<std::unique_ptr<Querier>> q = NewBlockQuerier(b, kMinT, kMaxT);
  if (!q) return {"", q.error().message()};
  Result<std::vector<std::string>> v = (*q)->LabelValues(name);
  Error cerr = (*q)->Close();
  if (!v) return {"", v.error().message()};
  if (cerr) return {"", cerr.message()};
  std::string text;
  for (const std::string& s : *v) text += s + ",";
  return {text, ""};
}

// The label indices and the symbols, sorted.
answer indexAnswer(Block& b) {
  Result<std::unique_ptr<IndexReader>> ir = b.Index();
  if (!ir) return {"", ir.error().message()};
  std::vector<std::string> parts;
  std::string err;
  if (auto li = (*ir)->LabelIndices()) {
    for (const std::vector<std::string>& names : *li) {
      std::string k = "index:";
      for (const std::string& n : names) k += n + ",";
      parts.push_back(k);
    }
  } else {
    err = li.error().message();
  }
  // Every series through the list of all series, as compaction reads them.
  if (auto all = (*ir)->Postings(allPostingsKey.Name, allPostingsKey.Value)) {
    labels::Labels lset;
    std::vector<ChunkMeta> chks;
    while ((*all)->Next()) {
      std::string k = "series:" + std::to_string((*all)->At()) + ":";
      if (Error e = (*ir)->Series((*all)->At(), &lset, &chks); e && err.empty()) err = e.message();
      k += lset.String();
      for (const ChunkMeta& c : chks)
        k += " " + std::to_string(c.Ref) + "@" + std::to_string(c.MinTime) + ".." + std::to_string(c.MaxTime);
      parts.push_back(k);
    }
    if (Error e = (*all)->Err(); e && err.empty()) err = e.message();
  } else if (err.empty()) {
    err = all.error().message();
  }
  if (auto sym = (*ir)->Symbols()) {
    for (const std::string& s : *sym) parts.push_back("symbol:" + s);
  } else if (err.empty()) {
    err = sym.error().message();
  }
  (void)(*ir)->Close();
  std::sort(parts.begin(), parts.end());
  std::string text;
  for (const std::string& p : parts) text += p + "\n";
  return {text, err};
}

// The name of the answer to s over [mint, maxt].
std::string selectionName(const selection& s, int64_t mint, int64_t maxt) {
  return std::string(s.what) + " " + std::to_string(mint) + ".." + std::to_string(maxt);
}

// Every answer of the block, by name.
std::map<std::string, answer> answersOf(Block& b) {
  std::map<std::string, answer> res;
  for (const selection& s : selections()) {
    for (const auto& [mint, maxt] : kRanges) {
      res[selectionName(s, mint, maxt)] = selectAnswer(b, s, mint, maxt);
    }
  }
  for (const char* name : {"__name__", "id", "job", "nope"})
    res[std::string("values of ") + name] = labelValuesAnswer(b, name);
  res["index"] = indexAnswer(b);
  return res;
}

struct tally {
  int openErr = 0;
  int queryErr = 0;
  int identical = 0;
  int metaDiffers = 0;                    // opened, every answer identical, the meta changed (meta.json only)
  std::map<std::string, int> metaFields;  // of those: which part of the meta changed
  int different = 0;                      // some answer changed without an error: must stay 0
  std::vector<std::string> examples;      // of silent differences
};

class BlockDamageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Six series over two jobs, with several chunks each and one series without a job; one series
    // with a deletion, so that the tombstones file holds records.
    std::vector<Series> series;
    for (int i = 0; i < 6; i++) {
      Series s;
      s.lset = i == 3 ? labels::FromStrings("__name__", "m", "id", "s3")
                      : labels::FromStrings("__name__", "m", "id", "s" + std::to_string(i * 5 + 1), "job",
                                            i % 2 == 0 ? "a" : "b");
      for (int c = 0; c < 3; c++) {
        Samples& chk = s.chunks.emplace_back();
        for (int k = 0; k < 4 + i; k++) {
          const int64_t t = c * 300 + k * 37 + i;
          chk.emplace_back(t, static_cast<double>(t) * 0.5 + i);
        }
      }
      series.push_back(std::move(s));
    }
    Result<std::string> d = testutil::WriteBlock(*compactor_, dir_.path(), std::move(series), 0, 1000);
    ASSERT_TRUE(d.has_value()) << d.error().message();
    dir_block_ = *d;
    {
      Result<std::shared_ptr<Block>> b = OpenBlock(dir_block_, nullptr);
      ASSERT_TRUE(b.has_value()) << b.error().message();
      ASSERT_FALSE((*b)->Delete(100, 400, {labels::NewEqualMatcher("id", "s6")}));
      ASSERT_FALSE((*b)->Delete(650, 2000, {labels::NewEqualMatcher("job", "a")}));
      golden_ = answersOf(**b);
      goldenMeta_ = (*b)->Meta();
      ASSERT_FALSE((*b)->Close());
    }
    for (const auto& [name, a] : golden_) ASSERT_TRUE(a.err.empty()) << name << ": " << a.err;
  }

  // Flips bits of dir/name one at a time and sorts each outcome.
  tally Sweep(const std::string& name) {
    const char* mode = std::getenv("QUILDRA_DAMAGE_SWEEP");
    const bool full = mode != nullptr && std::string(mode) == "full";
    return SweepWith(name, [&](const std::string& good, damaged* out) {
      for (size_t off = 0; off < good.size(); off++) {
        for (int k = 0; k < (full ? 8 : 1); k++) {
          const int bit = full ? k : static_cast<int>(off % 8);
          std::string bad = good;
          bad[off] = static_cast<char>(bad[off] ^ (1 << bit));
          out->emplace_back("offset " + std::to_string(off) + " bit " + std::to_string(bit), std::move(bad));
        }
      }
    });
  }

  // Damaged forms of a file's bytes, each with what was done to it.
  using damaged = std::vector<std::pair<std::string, std::string>>;

  // Writes in turn each damaged form of dir/name that damage(good bytes, forms) makes, and sorts each
  // outcome.
  template <typename Damage>
  tally SweepWith(const std::string& name, Damage damage) {
    const std::string path = platform::JoinPath(dir_block_, name);
    const std::string good = platform::ReadFile(path).value_or("");
    EXPECT_FALSE(good.empty()) << name;
    damaged forms;
    damage(good, &forms);
    tally t;
    for (const auto& [what, bad] : forms) {
      EXPECT_FALSE(platform::WriteFile(path, bad));
      classify(&t, name + " " + what);
    }
    EXPECT_FALSE(platform::WriteFile(path, good));
    return t;
  }

  void classify(tally* t, const std::string& what) {
    Result<std::shared_ptr<Block>> b = OpenBlock(dir_block_, nullptr);
    if (!b) {
      t->openErr++;
      return;
    }
    const std::map<std::string, answer> got = answersOf(**b);
    const BlockMeta meta = (*b)->Meta();
    const bool metaSame = meta == goldenMeta_;
    EXPECT_FALSE((*b)->Close());
    bool anyErr = false;
    std::string diff;
    for (const auto& [q, a] : got) {
      if (!a.err.empty()) {
        anyErr = true;
      } else if (a != golden_.at(q) && diff.empty()) {
        diff = q + " gave\n" + a.text + "instead of\n" + golden_.at(q).text;
      }
    }
    if (!diff.empty()) {
      t->different++;
      if (t->examples.size() < 3) {
        t->examples.push_back(what + ": " + diff);
      }
    } else if (anyErr) {
      t->queryErr++;
    } else if (!metaSame) {
      t->metaDiffers++;
      t->metaFields[meta.ulid != goldenMeta_.ulid                                                ? "ulid"
                    : meta.MinTime != goldenMeta_.MinTime || meta.MaxTime != goldenMeta_.MaxTime ? "range"
                    : meta.Stats != goldenMeta_.Stats                                            ? "stats"
                                                      : "compaction"]++;
    } else {
      t->identical++;
    }
  }

  // Sweep, with its counts printed; no flip may change an answer silently, and only a flip of
  // meta.json may change the meta.
  tally Checked(const std::string& name) { return Reported(name, Sweep(name)); }

  // t, with its counts printed; no outcome may change an answer silently, and only damage to
  // meta.json may change the meta.
  tally Reported(const std::string& name, const tally& t) {
    std::printf(
        "%-16s error at open %5d, error at query %5d, identical %5d, meta differs %4d, "
        "silently different %d\n",
        name.c_str(), t.openErr, t.queryErr, t.identical, t.metaDiffers, t.different);
    for (const auto& [field, n] : t.metaFields)
      std::printf("%-16s   meta differs in %s: %d\n", "", field.c_str(), n);
    for (const std::string& e : t.examples) ADD_FAILURE() << e;
    EXPECT_EQ(t.different, 0) << name;
    if (name != kMetaFilename) {
      EXPECT_EQ(t.metaDiffers, 0) << name;
    }
    return t;
  }

  platform::TestTempDir dir_;
  std::unique_ptr<LeveledCompactor> compactor_ =
      *NewLeveledCompactor(nullptr, nullptr, {20, 60, 240}, nullptr);
  std::string dir_block_;
  std::map<std::string, answer> golden_;
  BlockMeta goldenMeta_;
};

// Where the damage is reported: a series entry when a query reads it, through the set's Err; the
// table of contents when the block opens. Both name the index file and the section.
TEST_F(BlockDamageTest, IndexDamageReachesTheCallerNamingTheFile) {
  const std::string path = platform::JoinPath(dir_block_, kIndexFilename);
  const std::string good = *platform::ReadFile(path);
  const size_t toc = good.size() - 52;
  const uint64_t series = firstSeriesEntry(good);
  ASSERT_FALSE(platform::WriteFile(path, withFirstSeriesEntryFlipped(good)));
  {
    Result<std::shared_ptr<Block>> b = OpenBlock(dir_block_, nullptr);
    ASSERT_TRUE(b.has_value()) << b.error().message();
    const answer a = selectAnswer(**b, selections().front(), kMinT, kMaxT);
    EXPECT_EQ(a.text, "");
    EXPECT_THAT(a.err, ::testing::StartsWith(platform::Format(
                           "checksum mismatch of series at offset %d of %s: ", series, path)));
    EXPECT_FALSE((*b)->Close());
  }

  std::string bad = good;
  bad[toc + 3] = static_cast<char>(bad[toc + 3] ^ 0x01);
  ASSERT_FALSE(platform::WriteFile(path, bad));
  Result<std::shared_ptr<Block>> b = OpenBlock(dir_block_, nullptr);
  ASSERT_FALSE(b.has_value());
  EXPECT_THAT(b.error().message(),
              ::testing::StartsWith(platform::Format(
                  "read TOC: checksum mismatch of table of contents at offset %d of %s: ", toc, path)));
  EXPECT_EQ(testutil::MappingsOf(dir_block_), 0);
}

TEST_F(BlockDamageTest, IndexFlipsFailOrChangeNothing) {
  const tally t = Checked(kIndexFilename);
  // The checksums catch nearly every flip; only the format byte and the padding go unread.
  EXPECT_GT(t.openErr + t.queryErr, 10 * t.identical);
}

// Damage beyond one bit: the file cut at every length or extended, ranges overwritten with zeros or
// with ones (lengths near 2^32), and runs of random bytes; each outcome fails or changes nothing.
TEST_F(BlockDamageTest, IndexCutsFillsAndRunsFailOrChangeNothing) {
  std::mt19937_64 rng(25);
  Reported(kIndexFilename, SweepWith(kIndexFilename, [&](const std::string& good, damaged* out) {
    for (size_t n = 0; n < good.size(); n++) out->emplace_back("cut to " + std::to_string(n), good.substr(0, n));
    out->emplace_back("extended by zeros", good + std::string(52, '\0'));
    out->emplace_back("extended by its table of contents", good + good.substr(good.size() - 52));
    for (char fill : {'\0', '\xFF'}) {
      for (size_t len : {2, 4, 8, 52, 4096}) {
        for (size_t off = 0; off < good.size(); off += 3) {
          std::string bad = good;
          bad.replace(off, std::min(len, good.size() - off), std::min(len, good.size() - off), fill);
          out->emplace_back("fill " + std::to_string(len) + " at " + std::to_string(off), std::move(bad));
        }
      }
    }
    for (int i = 0; i < 1000; i++) {
      std::string bad = good;
      const size_t off = rng() % good.size(), len = 2 + rng() % 15;
      for (size_t j = off; j < std::min(off + len, good.size()); j++) bad[j] = static_cast<char>(rng());
      out->emplace_back("random run of " + std::to_string(len) + " at " + std::to_string(off), std::move(bad));
    }
  }));
}

// Merging a damaged block: one bit flipped at every third byte of the index and of the chunk segment. The
// merge fails and leaves no block behind, or the block it writes answers every selection as the
// undamaged one did (damage in what the merge rebuilds, such as a label's postings, is not carried).
TEST_F(BlockDamageTest, MergeOfADamagedBlockFailsOrWritesTheSameSamples) {
  Result<std::vector<platform::DirEntry>> segs = platform::ListDir(chunkDir(dir_block_));
  ASSERT_TRUE(segs.has_value());
  std::vector<std::string> names = {kIndexFilename};
  for (const platform::DirEntry& e : *segs) names.push_back(platform::JoinPath(kChunksDirname, e.name));
  for (const std::string& name : names) {
    const std::string path = platform::JoinPath(dir_block_, name);
    const std::string good = *platform::ReadFile(path);
    int failed = 0;
    for (size_t off = 0; off < good.size(); off += 3) {
      std::string bad = good;
      bad[off] = static_cast<char>(bad[off] ^ (1 << (off % 8)));
      ASSERT_FALSE(platform::WriteFile(path, bad));
      platform::TestTempDir dest;
      const Error err = compactor_->Compact(dest.path(), {dir_block_});
      const std::vector<std::string> merged = blockDirs(dest.path()).value_or(std::vector<std::string>{});
      if (err) {
        failed++;
        EXPECT_TRUE(merged.empty()) << name << " offset " << off;
        continue;
      }
      ASSERT_EQ(merged.size(), 1u) << name << " offset " << off;
      Result<std::shared_ptr<Block>> b = OpenBlock(merged[0], nullptr);
      ASSERT_TRUE(b.has_value()) << b.error().message();
      for (const selection& sel : selections()) {
        for (const auto& [mint, maxt] : kRanges) {
          const answer a = selectAnswer(**b, sel, mint, maxt);
          const answer& want = golden_.at(selectionName(sel, mint, maxt));
          EXPECT_EQ(a.err, "") << name << " offset " << off << ": " << selectionName(sel, mint, maxt);
          EXPECT_EQ(a.text, want.text) << name << " offset " << off << ": " << selectionName(sel, mint, maxt);
        }
      }
      EXPECT_FALSE((*b)->Close());
    }
    ASSERT_FALSE(platform::WriteFile(path, good));
    EXPECT_GT(failed, 0) << name;
  }
}

TEST_F(BlockDamageTest, ChunkFlipsFailOrChangeNothing) {
  Result<std::vector<platform::DirEntry>> segs = platform::ListDir(chunkDir(dir_block_));
  ASSERT_TRUE(segs.has_value());
  ASSERT_FALSE(segs->empty());
  for (const platform::DirEntry& e : *segs) {
    const tally t = Checked(platform::JoinPath(kChunksDirname, e.name));
    EXPECT_GT(t.queryErr, 10 * t.identical);
  }
}

TEST_F(BlockDamageTest, TombstoneFlipsFailOrChangeNothing) {
  const tally t = Checked(kTombstonesFilename);
  // The header is checked and the file's checksum covers every record: every flip fails the open.
  EXPECT_GT(t.openErr, 0);
  EXPECT_EQ(t.queryErr + t.identical, 0);
}

TEST_F(BlockDamageTest, MetaFileFlipsFailOrChangeOnlyTheMeta) {
  const tally t = Checked(kMetaFilename);
  EXPECT_GT(t.openErr, 0);
}

// Through the database: a damaged series entry in one of three blocks due for merging. The database
// opens (entries are verified when read), a query reports the damage, and the merge fails without
// writing a merged block or deleting any source; a damaged table of contents fails the open.
TEST(DBDamageTest, DamagedBlockIndexReachesQueriesAndStopsTheMerge) {
  platform::TestTempDir tmp;
  std::unique_ptr<LeveledCompactor> c = *NewLeveledCompactor(nullptr, nullptr, {20, 60, 180}, nullptr);
  std::vector<std::string> dirs;
  for (int64_t mint : {0, 20, 40}) {
    Series s;
    s.lset = labels::FromStrings("__name__", "m", "id", "s1");
    s.chunks.push_back({{mint + 1, 1.0}, {mint + 2, 2.0}});
    Result<std::string> d = testutil::WriteBlock(*c, tmp.path(), {s}, mint, mint + 20);
    ASSERT_TRUE(d.has_value()) << d.error().message();
    dirs.push_back(*d);
  }
  const std::string path = platform::JoinPath(dirs[1], kIndexFilename);
  const std::string good = *platform::ReadFile(path);
  const size_t toc = good.size() - 52;
  const uint64_t series = firstSeriesEntry(good);
  ASSERT_FALSE(platform::WriteFile(path, withFirstSeriesEntryFlipped(good)));

  Options o;
  o.WALFlushInterval = std::chrono::seconds(0);
  o.RetentionDuration = 0;
  o.BlockRanges = {20, 60, 180};
  {
    Result<std::unique_ptr<DB>> db = Open(tmp.path(), nullptr, nullptr, o);
    ASSERT_TRUE(db.has_value()) << db.error().message();
    (*db)->DisableCompactions();
    const answer a = selectAnswer((*db)->Querier(0, 60), {labels::NewEqualMatcher("__name__", "m")});
    EXPECT_THAT(a.err, ::testing::HasSubstr("checksum mismatch of series at offset " + std::to_string(series) +
                                            " of " + path));

    (*db)->EnableCompactions();
    auto [changed, cerr] = (*db)->compact();
    EXPECT_THAT(cerr.message(), ::testing::HasSubstr("checksum mismatch of series"));
    EXPECT_FALSE((*db)->Close());
  }
  std::sort(dirs.begin(), dirs.end());
  EXPECT_EQ(blockDirs(tmp.path()).value_or(std::vector<std::string>{}), dirs);
  Result<std::vector<platform::DirEntry>> entries = platform::ListDir(tmp.path());
  ASSERT_TRUE(entries.has_value());
  for (const platform::DirEntry& e : *entries) EXPECT_FALSE(e.name.ends_with(".tmp")) << e.name;

  std::string bad = good;
  bad[toc + 3] = static_cast<char>(bad[toc + 3] ^ 0x01);
  ASSERT_FALSE(platform::WriteFile(path, bad));
  Result<std::unique_ptr<DB>> db = Open(tmp.path(), nullptr, nullptr, o);
  ASSERT_FALSE(db.has_value());
  EXPECT_THAT(db.error().message(),
              ::testing::HasSubstr("read TOC: checksum mismatch of table of contents at offset " +
                                   std::to_string(toc) + " of " + path));
}

}  // namespace
}  // namespace quildra
