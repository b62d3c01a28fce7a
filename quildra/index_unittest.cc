/*
 * Pins the index file format and its failure behaviour: bytes produced by IndexWriter are compared
 * with files assembled by hand, and files damaged at chosen offsets are given to IndexReader to
 * see which call fails and with what message. Those chosen offsets belong to goldenIndex(), so a
 * change to its 162 bytes reaches the patches, the resealing and the expected errors as well.
 * Further tests write and reopen an index, bound memory use, read from several threads, hold the
 * mock index to its own rules and feed the reader mutated files. Tests that need a file keep it in
 * a temporary directory of their own.
 */
#include "quildra/index.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/fault.h"
#include "platform/fs.h"
#include "platform/test_fault_sweep.h"
#include "platform/test_temp_dir.h"
#include "quildra/_test/support/handle.h"
#include "quildra/_test/support/mock_chunk_reader.h"
#include "quildra/_test/support/mock_index.h"
#include "quildra/encoding.h"
#include "quildra/errors.h"
#include "quildra/index_format.h"
#include "quildra/index_internal.h"
#include "quildra/postings.h"
#include "quildra/querier_internal.h"
#include "quildra/tombstones.h"

namespace quildra {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;
using ::testing::UnorderedElementsAre;
using namespace std::string_literals;

// Bytes assembled by hand, with the format's checksums.
class bytes {
 public:
  bytes& raw(std::string_view s) {
    b_.append(s);
    return *this;
  }
  // Most significant byte first: 300 becomes 00 00 01 2C.
  bytes& be32(uint32_t x) {
    for (int s = 24; s >= 0; s -= 8) b_.push_back(static_cast<char>(x >> s));
    return *this;
  }
  // Seven bits at a time, lowest first, with the top bit set on every byte but the last: 300 is
  // written as AC 02, and 0 as the single byte 00. The cast drops whatever lies above the low
  // eight bits.
  bytes& uvarint(uint64_t x) {
    for (; x >= 0x80; x >>= 7) b_.push_back(static_cast<char>(x | 0x80));
    b_.push_back(static_cast<char>(x));
    return *this;
  }
  bytes& be64(uint64_t x) {
    for (int s = 56; s >= 0; s -= 8) b_.push_back(static_cast<char>(x >> s));
    return *this;
  }
  // Remembers where the bytes that the next crc() covers begin.
  bytes& mark() {
    mark_ = b_.size();
    return *this;
  }
  // Covers the bytes from the last mark() up to here, or from the start if there was none; the sum
  // is computed before be32 appends it. For sections and tables mark() follows the length, so the
  // length itself stays outside the sum.
  bytes& crc() { return be32(Crc32c(std::string_view(b_).substr(mark_))); }
  size_t size() const { return b_.size(); }
  const std::string& str() const { return b_; }

 private:
  std::string b_;
  size_t mark_ = 0;
};

// An unreadable file fails the test here and yields an empty string, so that callers need not
// handle a missing value.
std::string readIndex(const std::string& dir) {
  Result<std::string> b = platform::ReadFile(dir + "/index");
  EXPECT_TRUE(b.has_value());
  return b.value_or("");
}

// ASSERT_ macros return from the enclosing function, so a failed write ends this helper only; the
// test that called it goes on.
void writeIndexBytes(const std::string& dir, std::string_view b) {
  ASSERT_FALSE(platform::WriteFile(dir + "/index", b));
}

// The ASSERT_ macros of gtest need a function returning void, so a failure is recorded with
// EXPECT_ and a null pointer is returned for the caller to check. Reading w.error() is fine in the
// streamed message, which is evaluated only when the expectation fails.
std::unique_ptr<IndexWriter> mustWriter(const std::string& dir) {
  Result<std::unique_ptr<IndexWriter>> w = newIndexWriter(dir);
  EXPECT_TRUE(w.has_value()) << w.error().message();
  return w ? std::move(*w) : nullptr;
}

std::unique_ptr<IndexReader> mustReader(const std::string& dir) {
  Result<std::unique_ptr<IndexReader>> r = newIndexReader(dir);
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return r ? std::move(*r) : nullptr;
}

std::vector<uint64_t> expand(Postings& p) {
  auto [refs, err] = ExpandPostings(p);
  EXPECT_FALSE(err) << err.message();
  return refs;
}

// A tuple that cannot be read fails the test and is left out, so the result can be shorter than
// Len().
std::vector<std::vector<std::string>> allTuples(const StringTuples& t) {
  std::vector<std::vector<std::string>> res;
  for (int i = 0; i < t.Len(); i++) {
    Result<std::vector<std::string>> tuple = t.At(i);
    EXPECT_TRUE(tuple.has_value()) << tuple.error().message();
    if (tuple) res.push_back(*tuple);
  }
  return res;
}

// Chunk is left at its default, since an index entry holds only the reference and the two times.
ChunkMeta meta(uint64_t ref, int64_t mint, int64_t maxt) {
  ChunkMeta m;
  m.Ref = ref;
  m.MinTime = mint;
  m.MaxTime = maxt;
  return m;
}

TEST(IndexWriterTest, EmptyIndexIsHeaderTwoEmptyTablesAndTOC) {
  platform::TestTempDir dir;
  ASSERT_FALSE(mustWriter(dir.path())->Close());

  bytes want;
  // The s suffix keeps the zero byte: a plain literal would be measured up to its first zero and
  // lose the last two bytes.
  want.raw("\xBA\xAA\xD7\x00\x01"s);
  want.be32(4).mark().be32(0).crc();  // label index table at 5
  want.be32(4).mark().be32(0).crc();  // postings table at 17
  // Six positions: symbols, series, label indices, label index table, postings, postings table.
  // Stages that were never entered stay at 0. Each empty table takes 12 bytes (length, count,
  // checksum), so the tables start at 5 and 17, and the total is 5 + 12 + 12 + 52 = 81.
  want.mark().be64(0).be64(0).be64(0).be64(5).be64(0).be64(17).crc();
  EXPECT_EQ(want.size(), 81u);
  EXPECT_EQ(readIndex(dir.path()), want.str());

  std::unique_ptr<IndexReader> r = mustReader(dir.path());
  ASSERT_NE(r, nullptr);
  EXPECT_TRUE(r->Symbols()->empty());
  EXPECT_TRUE(r->LabelIndices()->empty());
  // An unknown label name gives an empty list of tuples and an unknown pair an empty postings
  // list; neither is an error.
  EXPECT_EQ((*r->LabelValues({"a"}))->Len(), 0);
  EXPECT_TRUE(expand(**r->Postings("", "")).empty());
  EXPECT_FALSE(r->Close());
}

// One series {a="1"} with one chunk, the label index of a and the postings of a="1", laid out by hand.
std::string goldenIndex() {
  bytes b;
  b.raw("\xBA\xAA\xD7\x00\x01"s);
  // Symbols at 5: "1" at 13, "a" at 15, "b" at 17.
  b.be32(10)
      .mark()
      .be32(3)
      .raw(
          "\x01"
          "1"
          "\x01"
          "a"
          "\x01"
          "b")
      .crc();
  // Series at 23: labels a=1 (15, 13); one chunk: MinTime 100 (zig-zag 200), MaxTime - MinTime 50, Ref 300.
  b.raw("\x09").mark().raw("\x01\x0F\x0D\x01\xC8\x01\x32\xAC\x02").crc();
  // Label indices stage at 37; its entry after 3 bytes of padding, at 40: width 1, 1 tuple, "1".
  b.raw(std::string(3, '\0'));
  // Length 12 is the width, the count and one reference at 4 bytes each. The reference 13 is the
  // file position of the symbol "1", not its number in the table.
  b.be32(12).mark().be32(1).be32(1).be32(13).crc();
  // Postings at 60 (aligned, no padding): series at 23.
  b.be32(8).mark().be32(1).be32(23).crc();
  // Label index table at 76: ["a"] at 40.
  b.be32(8)
      .mark()
      .be32(1)
      .raw(
          "\x01\x01"
          "a"
          "\x28")
      .crc();
  // Postings table at 92: ["a", "1"] at 60.
  b.be32(10)
      .mark()
      .be32(1)
      .raw(
          "\x02\x01"
          "a"
          "\x01"
          "1"
          "\x3C")
      .crc();
  // The order of the positions is fixed and is not the order in the file: the label index table
  // (76) is listed before the postings (60), though it is written after them. 37 is where the
  // label index stage began, before the padding, whereas the table entry points at 40, behind it.
  b.mark().be64(5).be64(23).be64(37).be64(76).be64(60).be64(92).crc();
  return b.str();
}

void writeGolden(const std::string& dir) {
  std::unique_ptr<IndexWriter> w = mustWriter(dir);
  ASSERT_NE(w, nullptr);
  // The order given here does not matter: the file holds the symbols sorted, "1" before "a" before
  // "b". "b" is written too, though no series uses it.
  ASSERT_FALSE(w->AddSymbols({"a", "b", "1"}));
  std::vector<ChunkMeta> chunks = {meta(300, 100, 150)};
  // 7 is only the caller's name for the series. The entry lands at 23, and WritePostings turns 7
  // into that position.
  ASSERT_FALSE(w->AddSeries(7, labels::FromStrings("a", "1"), chunks));
  ASSERT_FALSE(w->WriteLabelIndex({"a"}, {"1"}));
  std::vector<uint64_t> refs = {7};
  ASSERT_FALSE(w->WritePostings("a", "1", *newListPostings(refs)));
  ASSERT_FALSE(w->Close());
}

TEST(IndexWriterTest, FileIsLaidOutByteByByte) {
  platform::TestTempDir dir;
  writeGolden(dir.path());
  std::string want = goldenIndex();
  ASSERT_EQ(want.size(), 162u);
  EXPECT_EQ(readIndex(dir.path()), want);
}

// The reader looks for the table of contents at the end of the file, so the 162 bytes of the old
// index must be cut down to the new 81; a leftover tail would end in the old table of contents.
TEST(IndexWriterTest, TruncatesAnOlderLongerFile) {
  platform::TestTempDir dir;
  writeGolden(dir.path());
  ASSERT_FALSE(mustWriter(dir.path())->Close());
  EXPECT_EQ(readIndex(dir.path()).size(), 81u);
  std::unique_ptr<IndexReader> r = mustReader(dir.path());
  ASSERT_NE(r, nullptr);
  EXPECT_TRUE(r->Symbols()->empty());
}

// Every case gets a fresh writer that already has its symbols, so only the calls of the case
// itself decide the outcome. If a preparing call fails, its error is returned in place of the last
// one and does not match want.
TEST(IndexWriterTest, RefusesCallsOutOfOrder) {
  const labels::Labels a1 = labels::FromStrings("a", "1");
  const labels::Labels a2 = labels::FromStrings("a", "2");
  struct testCase {
    std::string name;
    std::function<Error(IndexWriter&)> calls;  // the last call's error is checked
    std::string want;
  };
  const std::vector<testCase> cases = {
      {"symbols after series",
       [&](IndexWriter& w) {
         if (Error e = w.AddSeries(1, a1, {})) return e;
         return w.AddSymbols({"a"});
       },
       R"(invalid stage "symbols", currently at "series")"},
      {"series after postings",
       [&](IndexWriter& w) {
         // An empty list is enough to move the writer to the postings stage.
         std::vector<uint64_t> none;
         if (Error e = w.WritePostings("a", "1", *newListPostings(none))) return e;
         return w.AddSeries(1, a1, {});
       },
       R"(invalid stage "series", currently at "postings")"},
      {"label index after postings",
       [&](IndexWriter& w) {
         std::vector<uint64_t> none;
         if (Error e = w.WritePostings("a", "1", *newListPostings(none))) return e;
         return w.WriteLabelIndex({"a"}, {"1"});
       },
       R"(ensure stage: invalid stage "label index", currently at "postings")"},
      {"series after close",
       [&](IndexWriter& w) {
         if (Error e = w.Close()) return e;
         return w.AddSeries(1, a1, {});
       },
       R"(invalid stage "series", currently at "done")"},
      {"same label set twice",
       [&](IndexWriter& w) {
         if (Error e = w.AddSeries(1, a1, {})) return e;
         return w.AddSeries(2, a1, {});
       },
       R"(out-of-order series added with label set "{a=\"1\"}")"},
      {"smaller label set",
       [&](IndexWriter& w) {
         if (Error e = w.AddSeries(1, a2, {})) return e;
         return w.AddSeries(2, a1, {});
       },
       R"(out-of-order series added with label set "{a=\"1\"}")"},
      {"empty label set after another",
       [&](IndexWriter& w) {
         if (Error e = w.AddSeries(1, a1, {})) return e;
         return w.AddSeries(2, labels::Labels{}, {});
       },
       R"(out-of-order series added with label set "{}")"},
      {"empty label set twice",
       [&](IndexWriter& w) {
         // Even the empty label set may come only once. The strict order applies from the second
         // series on, so an empty previous set must not pass for having no previous series.
         if (Error e = w.AddSeries(1, labels::Labels{}, {})) return e;
         return w.AddSeries(2, labels::Labels{}, {});
       },
       R"(out-of-order series added with label set "{}")"},
      {"reference twice",
       [&](IndexWriter& w) {
         if (Error e = w.AddSeries(1, a1, {})) return e;
         return w.AddSeries(1, a2, {});
       },
       "series with reference 1 already added"},
      {"series symbol missing",
       [&](IndexWriter& w) { return w.AddSeries(1, labels::FromStrings("a", "x"), {}); },
       R"(symbol entry for "x" does not exist)"},
      {"label index symbol missing",
       [&](IndexWriter& w) {
         return w.WriteLabelIndex({"a"}, {"2", "x", "1"});
       },
       R"(symbol entry for "x" does not exist)"},
      {"values not a multiple of names",
       [&](IndexWriter& w) {
         // Three values do not fill tuples of two, as 3 % 2 leaves 1. In the next case there are
         // no names, hence no width to divide by at all, and the list is refused in the same
         // words.
         return w.WriteLabelIndex({"a", "b"}, {"1", "2", "1"});
       },
       "invalid value list length 3 for 2 names"},
      {"no names", [&](IndexWriter& w) { return w.WriteLabelIndex({}, {"1"}); },
       "invalid value list length 1 for 0 names"},
      {"postings reference never added",
       [&](IndexWriter& w) {
         if (Error e = w.AddSeries(1, a1, {})) return e;
         std::vector<uint64_t> refs = {1, 9};
         return w.WritePostings("a", "1", *newListPostings(refs));
       },
       ""},  // checked by pattern below
  };
  for (const testCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    platform::TestTempDir dir;
    std::unique_ptr<IndexWriter> w = mustWriter(dir.path());
    ASSERT_NE(w, nullptr);
    ASSERT_FALSE(w->AddSymbols({"a", "b", "1", "2"}));
    Error err = tc.calls(*w);
    ASSERT_TRUE(err);
    // An empty want selects the pattern, because this message begins with a hexadecimal number
    // that the test does not fix.
    if (tc.want.empty()) {
      EXPECT_THAT(err.message(), MatchesRegex("0x[0-9a-f]+ series for reference 9 not found"));
    } else {
      EXPECT_EQ(err.message(), tc.want);
    }
  }
}

TEST(IndexWriterTest, FailedCloseStaysFailed) {
  platform::TestTempDir dir;
  // Every write to /dev/full fails with "no space left on device".
  ASSERT_EQ(::symlink("/dev/full", (dir.path() + "/index").c_str()), 0);
  // Creating the writer succeeds even here, so the failed write first shows in Close.
  std::unique_ptr<IndexWriter> w = mustWriter(dir.path());
  ASSERT_NE(w, nullptr);
  Error err = w->Close();
  ASSERT_TRUE(err);
  EXPECT_EQ(platform::ErrnoOf(err), ENOSPC);
  EXPECT_EQ(w->Close(), err);
}

// A failed fsync may have dropped the file's dirty pages; a second fsync then succeeds over the loss,
// so a retried Close must keep reporting the first failure.
TEST(IndexWriterTest, FailedSyncInCloseStaysFailed) {
  platform::TestTempDir dir;
  std::unique_ptr<IndexWriter> w = mustWriter(dir.path());
  ASSERT_NE(w, nullptr);
  platform::FaultInjection inj({platform::kFaultSync, 1, EIO, false, false});
  // Armed only after the writer exists, so nothing done while creating it can use up the fault.
  inj.Arm();
  Error err = w->Close();
  ASSERT_TRUE(inj.Disarm());
  ASSERT_TRUE(err);
  EXPECT_EQ(platform::ErrnoOf(err), EIO);
  EXPECT_EQ(w->Close(), err);
  // The third call shows that the second one did not clear the error that was kept.
  EXPECT_EQ(w->Close(), err);
}

// The error of the list comes back unwrapped, so a caller can compare it directly with the one it
// put in.
TEST(IndexWriterTest, PostingsErrorIsReturnedAsIs) {
  platform::TestTempDir dir;
  std::unique_ptr<IndexWriter> w = mustWriter(dir.path());
  ASSERT_NE(w, nullptr);
  const Error boom = Error::New("boom");
  EXPECT_EQ(w->WritePostings("a", "1", *ErrPostings(boom)), boom);
}

TEST(IndexRoundTripTest, PostingsHoldEntryPositionsAscending) {
  platform::TestTempDir dir;
  std::unique_ptr<IndexWriter> w = mustWriter(dir.path());
  ASSERT_NE(w, nullptr);
  ASSERT_FALSE(w->AddSymbols({"a", "b", "1", "2", "3"}));
  // Caller references that do not follow label-set order.
  ASSERT_FALSE(w->AddSeries(30, labels::FromStrings("a", "1", "b", "1"), {}));
  ASSERT_FALSE(w->AddSeries(10, labels::FromStrings("a", "1", "b", "2"), {}));
  ASSERT_FALSE(w->AddSeries(20, labels::FromStrings("a", "1", "b", "3"), {}));
  // The list ascends by reference, but the series were added as 30, 10, 20, so these references
  // map to the second, third and first entry. The positions have to be sorted after the mapping,
  // or the stored list would not ascend.
  std::vector<uint64_t> refs = {10, 20, 30};
  ASSERT_FALSE(w->WritePostings("a", "1", *newListPostings(refs)));
  ASSERT_FALSE(w->Close());

  std::unique_ptr<IndexReader> r = mustReader(dir.path());
  ASSERT_NE(r, nullptr);
  std::vector<uint64_t> got = expand(**r->Postings("a", "1"));
  ASSERT_EQ(got.size(), 3u);
  std::vector<std::string> bs;
  labels::Labels l;
  std::vector<ChunkMeta> c;
  // The numbers in got are entry positions, which is what Series expects; the references 10, 20
  // and 30 mean nothing to the reader.
  for (uint64_t ref : got) {
    ASSERT_FALSE(r->Series(ref, &l, &c));
    bs.emplace_back(l.Get("b"));
  }
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
  EXPECT_THAT(bs, ElementsAre("1", "2", "3"));
  // SortedPostings gives its argument back.
  std::unique_ptr<Postings> p = *r->Postings("a", "1");
  Postings* raw = p.get();
  // Series are written in label set order, so ascending positions are in that order already and
  // there is nothing left to sort. The pointer comparison proves that no new list is built.
  EXPECT_EQ(r->SortedPostings(std::move(p)).get(), raw);
}

// The format stores MaxTime - MinTime. For the first chunk that is kMax - kMin = 2^64 - 1, which
// does not fit in int64_t, so the times survive only if the difference is taken and added back
// modulo 2^64.
TEST(IndexRoundTripTest, SeriesRestoresExtremeChunkMetasIntoReusedBuffers) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const std::vector<ChunkMeta> chunks = {
      meta(std::numeric_limits<uint64_t>::max(), kMin, kMax),
      meta(0, kMax, kMin),  // times and references that go backwards wrap around
      meta(5, -1, -1),
      meta(4, 0, 10),
  };
  platform::TestTempDir dir;
  std::unique_ptr<IndexWriter> w = mustWriter(dir.path());
  ASSERT_NE(w, nullptr);
  ASSERT_FALSE(w->AddSymbols({"a", "b", "1"}));
  ASSERT_FALSE(w->AddSeries(1, labels::FromStrings("a", "1", "b", "1"), chunks));
  std::vector<uint64_t> refs = {1};
  ASSERT_FALSE(w->WritePostings("a", "1", *newListPostings(refs)));
  ASSERT_FALSE(w->Close());

  std::unique_ptr<IndexReader> r = mustReader(dir.path());
  ASSERT_NE(r, nullptr);
  std::vector<uint64_t> got = expand(**r->Postings("a", "1"));
  ASSERT_EQ(got.size(), 1u);

  // The buffers start with three labels and five metas, more than the two labels and four chunks
  // of the series, so anything left over from an earlier read would show in the comparison.
  labels::Labels l = labels::FromStrings("x", "y", "z", "w", "q", "r");
  std::vector<ChunkMeta> c = {meta(1, 2, 3), meta(4, 5, 6), meta(7, 8, 9), meta(1, 1, 1), meta(2, 2, 2)};
  ASSERT_FALSE(r->Series(got[0], &l, &c));
  EXPECT_EQ(l, labels::FromStrings("a", "1", "b", "1"));
  EXPECT_EQ(c, chunks);
}

// The writer accepts a pair again and the reader finds the list written last: two entries, not
// one. The mock index differs here and refuses the second list.
TEST(IndexRoundTripTest, PairWrittenTwiceKeepsTheLaterList) {
  platform::TestTempDir dir;
  std::unique_ptr<IndexWriter> w = mustWriter(dir.path());
  ASSERT_NE(w, nullptr);
  ASSERT_FALSE(w->AddSymbols({"a", "1", "2"}));
  ASSERT_FALSE(w->AddSeries(1, labels::FromStrings("a", "1"), {}));
  ASSERT_FALSE(w->AddSeries(2, labels::FromStrings("a", "2"), {}));
  std::vector<uint64_t> first = {1}, second = {1, 2};
  ASSERT_FALSE(w->WritePostings("", "", *newListPostings(first)));
  ASSERT_FALSE(w->WritePostings("", "", *newListPostings(second)));
  ASSERT_FALSE(w->Close());

  std::unique_ptr<IndexReader> r = mustReader(dir.path());
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(expand(**r->Postings("", "")).size(), 2u);
}

TEST(IndexRoundTripTest, KeysHoldingByteFFStayApart) {
  // Joined with 0xFF, ("a\xFF", "b") and ("a", "\xFF" "b") would be one key, as would the name
  // tuples ["a\xFF" "b"] and ["a", "b"].
  const std::string n1 = "a\xFF", v1 = "b", n2 = "a",
                    v2 = "\xFF"
                         "b";
  platform::TestTempDir dir;
  std::unique_ptr<IndexWriter> w = mustWriter(dir.path());
  ASSERT_NE(w, nullptr);
  // The literals are split because a hex escape takes in all the hex digits that follow it:
  // "\xFFb" would be read as one escape with the value FFB instead of the byte FF and the letter
  // b.
  ASSERT_FALSE(w->AddSymbols({n1, v1, n2, v2,
                              "a\xFF"
                              "b",
                              "x", "y"}));
  // The label set with n2 goes first, because "a" sorts before "a\xFF" and series must be added in
  // ascending order.
  ASSERT_FALSE(w->AddSeries(1, labels::Labels{{n2, v2}}, {}));
  ASSERT_FALSE(w->AddSeries(2, labels::Labels{{n1, v1}}, {}));
  ASSERT_FALSE(w->WriteLabelIndex({"a\xFF"
                                   "b"},
                                  {"x"}));
  ASSERT_FALSE(w->WriteLabelIndex({"a", "b"}, {"x", "y"}));
  std::vector<uint64_t> one = {1}, two = {2};
  ASSERT_FALSE(w->WritePostings(n2, v2, *newListPostings(one)));
  ASSERT_FALSE(w->WritePostings(n1, v1, *newListPostings(two)));
  ASSERT_FALSE(w->Close());

  std::unique_ptr<IndexReader> r = mustReader(dir.path());
  ASSERT_NE(r, nullptr);
  labels::Labels l;
  std::vector<ChunkMeta> c;
  std::vector<uint64_t> p1 = expand(**r->Postings(n1, v1));
  std::vector<uint64_t> p2 = expand(**r->Postings(n2, v2));
  ASSERT_EQ(p1.size(), 1u);
  ASSERT_EQ(p2.size(), 1u);
  ASSERT_FALSE(r->Series(p1[0], &l, &c));
  EXPECT_EQ(l, (labels::Labels{{n1, v1}}));
  ASSERT_FALSE(r->Series(p2[0], &l, &c));
  EXPECT_EQ(l, (labels::Labels{{n2, v2}}));

  EXPECT_THAT(allTuples(**r->LabelValues({"a\xFF"
                                          "b"})),
              ElementsAre(ElementsAre("x")));
  EXPECT_THAT(allTuples(**r->LabelValues({"a", "b"})), ElementsAre(ElementsAre("x", "y")));
  EXPECT_THAT(*r->LabelIndices(), UnorderedElementsAre(ElementsAre("a\xFF"
                                                                   "b"),
                                                       ElementsAre("a", "b")));
}

TEST(IndexRoundTripTest, LabelIndexTuplesComeBackSorted) {
  platform::TestTempDir dir;
  std::unique_ptr<IndexWriter> w = mustWriter(dir.path());
  ASSERT_NE(w, nullptr);
  ASSERT_FALSE(w->AddSymbols({"a", "b", "c", "x", "y"}));
  ASSERT_FALSE(w->WriteLabelIndex({"x"}, {"c", "a", "b"}));
  // Width 2 splits the values into (b, a), (a, c) and (a, b). Sorting moves whole tuples, compared
  // by the first member and then by the second, and gives (a, b), (a, c), (b, a).
  ASSERT_FALSE(w->WriteLabelIndex({"x", "y"}, {"b", "a", "a", "c", "a", "b"}));
  ASSERT_FALSE(w->Close());

  std::unique_ptr<IndexReader> r = mustReader(dir.path());
  ASSERT_NE(r, nullptr);
  EXPECT_THAT(allTuples(**r->LabelValues({"x"})),
              ElementsAre(ElementsAre("a"), ElementsAre("b"), ElementsAre("c")));
  EXPECT_THAT(allTuples(**r->LabelValues({"x", "y"})),
              ElementsAre(ElementsAre("a", "b"), ElementsAre("a", "c"), ElementsAre("b", "a")));
  // y was written only as part of the pair (x, y), so it has no index of its own.
  EXPECT_EQ((*r->LabelValues({"y"}))->Len(), 0);
  EXPECT_THAT(*r->Symbols(), UnorderedElementsAre("a", "b", "c", "x", "y"));
}

// b, a golden index with bytes replaced, with the checksum of each of its sections and entries made to
// match again (over the lengths that b holds, where they stay inside the file): what the reader meets is
// malformed content under valid checksums, as a faulty writer would leave it, rather than damage.
std::string resealed(std::string b) {
  // Puts the checksum of a range into the four bytes after it. The length is held in 64 bits, so a
  // length field of FFFFFFFF does not wrap in the sum, and a range that leaves the file is skipped
  // rather than sealed.
  auto seal = [&](size_t from, uint64_t n) {
    if (from + n + 4 > b.size()) return;
    b.replace(from + n, 4, bytes().be32(Crc32c(std::string_view(b).substr(from, n))).str());
  };
  // Reads the length from b as it stands, so a patched length decides which range is sealed, just
  // as it decides which range the reader checks.
  auto be32At = [&](size_t o) { return decbuf(std::string_view(b).substr(o, 4)).be32(); };
  seal(9, be32At(5));  // symbols
  // Only a length of one byte is handled. A longer uvarint such as FF 7F leaves the entry
  // unsealed, and the reader has to reject that one by its size.
  if (static_cast<uint8_t>(b[23]) < 0x80) seal(24, static_cast<uint8_t>(b[23]));  // the series entry
  // Each of these sections starts with a 4-byte length, and its sum begins behind it.
  for (size_t at : {40, 60, 76, 92}) seal(at + 4, be32At(at));  // label index, postings, two tables
  seal(110, 48);                                                 // table of contents
  return b;
}

// The golden index with bytes replaced at an offset, resealed.
std::string patched(size_t off, std::string_view with) {
  std::string b = goldenIndex();
  // As many bytes are replaced as are put in, so nothing moves and the offsets of goldenIndex()
  // stay valid.
  b.replace(off, with.size(), with);
  return resealed(std::move(b));
}

// Damage: one bit flipped in every section or entry that has a checksum, or in the checksum itself, is
// an error naming the file, the section and its offset, at open or when the entry is read.
TEST(IndexReaderTest, EveryChecksumIsVerified) {
  struct testCase {
    std::string name;
    size_t off;  // of the flipped byte
    std::string want;  // the error up to the stored and computed sums
    std::function<Error(IndexReader&)> read;  // null: opening fails
  };
  auto series = [](IndexReader& r) {
    labels::Labels l;
    std::vector<ChunkMeta> c;
    return r.Series(23, &l, &c);
  };
  auto values = [](IndexReader& r) {
    auto v = r.LabelValues({"a"});
    return v ? Error() : v.error();
  };
  auto postings = [](IndexReader& r) {
    auto p = r.Postings("a", "1");
    return p ? Error() : p.error();
  };
  const std::vector<testCase> cases = {
      {"table of contents", 120, "read TOC: checksum mismatch of table of contents at offset 110", nullptr},
      {"its checksum", 160, "read TOC: checksum mismatch of table of contents at offset 110", nullptr},
      {"symbol table count", 10, "read symbols: checksum mismatch of symbol table at offset 5", nullptr},
      {"symbol", 16, "read symbols: checksum mismatch of symbol table at offset 5", nullptr},
      {"symbol table checksum", 19, "read symbols: checksum mismatch of symbol table at offset 5", nullptr},
      {"label index table", 86,
       "read label index table: checksum mismatch of label index table at offset 76", nullptr},
      {"postings table", 104, "read postings table: checksum mismatch of postings table at offset 92", nullptr},
      {"series labels", 25, "checksum mismatch of series at offset 23", series},
      {"series chunk", 31, "checksum mismatch of series at offset 23", series},
      {"series length", 23, "checksum mismatch of series at offset 23", series},
      {"series checksum", 36, "checksum mismatch of series at offset 23", series},
      {"label index width", 47, "read label value index: checksum mismatch of label index at offset 40", values},
      {"label index value", 55, "read label value index: checksum mismatch of label index at offset 40", values},
      {"postings count", 67, "get postings bytes: checksum mismatch of postings at offset 60", postings},
      {"postings reference", 71, "get postings bytes: checksum mismatch of postings at offset 60", postings},
      {"postings checksum", 74, "get postings bytes: checksum mismatch of postings at offset 60", postings},
  };
  for (const testCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    platform::TestTempDir dir;
    std::string b = goldenIndex();
    // Flips one bit and leaves the sums alone. The series length at 23 turns from 9 into 13, and
    // such an entry still ends inside the file, so it is the checksum that catches it and not a
    // size check.
    b[tc.off] = static_cast<char>(b[tc.off] ^ 0x04);
    writeIndexBytes(dir.path(), b);
    const std::string want = tc.want + " of " + dir.path() + "/index: stored ";
    Result<std::unique_ptr<IndexReader>> r = newIndexReader(dir.path());
    // The table of contents, the symbol table and both offset tables are verified when the file is
    // opened, so damage there leaves no reader to ask. Series, label indices and postings are
    // verified when they are read.
    if (tc.read == nullptr) {
      ASSERT_FALSE(r.has_value());
      EXPECT_THAT(r.error().message(), ::testing::StartsWith(want));
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().message();
    Error err = tc.read(**r);
    EXPECT_THAT(err.message(), ::testing::StartsWith(want));
    // What the damage does not touch still reads.
    EXPECT_EQ(*(*r)->Symbols(), (StringSet{"1", "a", "b"}));
  }
}

TEST(IndexReaderTest, RefusesDamagedFiles) {
  const std::string golden = goldenIndex();
  struct testCase {
    std::string name;
    std::string file;
    std::string want;
  };
  // 51 bytes are one short of a table of contents (48 + 4). Cutting the symbol table length from
  // 10 to 9 takes away the letter of the third symbol. A postings key has exactly two parts, name
  // and value, so 3 is refused, and a label index key of 127 parts runs past the end of its table.
  const std::vector<testCase> cases = {
      {"shorter than the magic", golden.substr(0, 3), "index header: invalid size"},
      {"magic cleared", patched(0, std::string(2, '\0')), "invalid magic number d700"},
      {"too short for a TOC", golden.substr(0, 51), "read label index table: invalid size"},
      {"symbols position outside", patched(110, "\x00\x00\x01\x00\x00\x00\x00\x00"s),
       "read symbols: invalid size"},
      {"symbols length past the end", patched(5, "\x00\x01\x00\x00"s), "read symbols: invalid size"},
      {"symbol running past its section", patched(5, "\x00\x00\x00\x09"s), "read symbols: invalid size"},
      {"label index table outside", patched(134, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"s),
       "read label index table: invalid size"},
      {"postings table outside", patched(150, "\x00\x00\x01\x00\x00\x00\x00\x00"s),
       "read postings table: invalid size"},
      {"postings key of three parts", patched(100, "\x03"), "read postings table: invalid size"},
      {"label index key count beyond the table", patched(84, "\x7F"), "read label index table: invalid size"},
  };
  for (const testCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    platform::TestTempDir dir;
    writeIndexBytes(dir.path(), tc.file);
    Result<std::unique_ptr<IndexReader>> r = newIndexReader(dir.path());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), tc.want);
  }
}

TEST(IndexReaderTest, CountsFromTheFileDoNotSizeAllocations) {
  // Counts of 2^32-1 in the symbol table and both offset tables, over a few bytes each.
  std::string b = goldenIndex();
  // The counts sit 4 bytes after the start of their sections at 5, 76 and 92. Reading stops where
  // the bytes of the section end, so a count that is too high is no error and the contents still
  // come back complete.
  b.replace(9, 4, "\xFF\xFF\xFF\xFF"s);
  b.replace(80, 4, "\xFF\xFF\xFF\xFF"s);
  b.replace(96, 4, "\xFF\xFF\xFF\xFF"s);
  platform::TestTempDir dir;
  writeIndexBytes(dir.path(), resealed(b));
  std::unique_ptr<IndexReader> r = mustReader(dir.path());
  ASSERT_NE(r, nullptr);
  EXPECT_THAT(*r->Symbols(), UnorderedElementsAre("1", "a", "b"));
  EXPECT_THAT(expand(**r->Postings("a", "1")), ElementsAre(23));
}

// An index of hand-made sections: the symbol table (none when empty) right after the header, then the
// series entries, the label index table, the postings table and the table of contents. A table is
// given as its entries, preceded by a length and a count that the caller chooses.
struct craftedIndex {
  std::string symbols;  // a whole section: length, count, strings
  std::string series;
  std::string labelTable;
  std::string postingsTable;

  // The header takes 5 bytes, so without a symbol table the series bytes start at 5.
  uint64_t seriesAt() const { return 5 + symbols.size(); }
  std::string str() const {
    bytes b;
    b.raw("\xBA\xAA\xD7\x00\x01"s).raw(symbols).raw(series);
    const uint64_t lt = b.size();
    b.raw(labelTable);
    const uint64_t pt = b.size();
    b.raw(postingsTable);
    // Position 0 stands for an absent symbol table. The label indices and postings positions are
    // left at 0 as well: the reader reaches those entries through the two tables and does not need
    // them.
    b.mark().be64(symbols.empty() ? 0 : 5).be64(seriesAt()).be64(0).be64(lt).be64(0).be64(pt).crc();
    return b.str();
  }
};

// A section or table: the 4-byte length of count and body, the count, the body, a checksum.
std::string table(uint32_t count, std::string_view body) {
  // The length counts the body and the 4 bytes of the count, but neither itself nor the checksum.
  return bytes().be32(static_cast<uint32_t>(body.size() + 4)).mark().be32(count).raw(body).crc().str();
}

const std::string kEmptyTable = table(0, "");

// Counts in a damaged or crafted file claim more entries than its bytes hold, or its entries are as
// small as the format allows: opening it and asking it allocate no more than a small multiple of its
// size, whatever the counts claim.
TEST(IndexReaderTest, AllocationStaysWithinASmallMultipleOfTheFile) {
  constexpr size_t kMiB = 1 << 20;
  // Postings entries as small as distinct keys get: (a, b) of one byte each, every pair once.
  std::string densePairs;
  for (int a = 0; a < 256; a++) {
    for (int b = 0; b < 256; b++) {
      // Six bytes per entry, 65536 entries. Position 5 is where the empty label index table of
      // this file starts; its length 4 and count 0 also read as an empty postings list with a
      // valid checksum.
      densePairs += bytes().uvarint(2).uvarint(1).raw(std::string(1, char(a))).uvarint(1).raw(std::string(1, char(b))).uvarint(5).str();
    }
  }
  // A label index of width 1 whose first reference names no symbol, and its table entry.
  const std::string valueIndex =
      bytes().be32(4 + 4 + kMiB).mark().be32(1).be32(kMiB / 4).raw(std::string(kMiB, '\xEE')).crc().str();
  // One key with the single part "a", leading to position 5, where valueIndex starts when no
  // symbol table precedes it. That entry holds 262144 references of EE EE EE EE, which is
  // 4008636142, the offset named in the expected error.
  std::string labelEntry = bytes().uvarint(1).uvarint(1).raw("a").uvarint(5).str();
  struct testCase {
    std::string name;
    craftedIndex file;
    // What is asked once the file is open.
    std::function<void(std::unique_ptr<IndexReader>&, const craftedIndex&)> ask;
  };
  using reader = std::unique_ptr<IndexReader>;
  const auto none = [](reader&, const craftedIndex&) {};
  const auto series = [](reader& r, const craftedIndex& f) {
    labels::Labels l;
    std::vector<ChunkMeta> c;
    EXPECT_TRUE(r->Series(f.seriesAt(), &l, &c));
  };
  // A megabyte of zero bytes is 1048576 symbols of length 0, which fold into a single element of
  // the symbol set. The same bytes as a label index key are 1048576 empty names in one tuple.
  const std::vector<testCase> cases = {
      {"symbol count beyond one long symbol",
       {table(0xFFFFFFFF, bytes().uvarint(kMiB).raw(std::string(kMiB, 'x')).str()), "", kEmptyTable, kEmptyTable},
       none},
      {"a megabyte of empty symbols", {table(0xFFFFFFFF, std::string(kMiB, '\0')), "", kEmptyTable, kEmptyTable},
       [](reader& r, const craftedIndex&) { EXPECT_EQ(r->Symbols()->size(), 1u); }},
      {"a megabyte of empty label index keys",
       {"", "", table(1, bytes().uvarint(kMiB).raw(std::string(kMiB, '\0')).uvarint(5).str()), kEmptyTable},
       none},
      {"postings entries as small as they get", {"", "", kEmptyTable, table(0xFFFFFFFF, densePairs)},
       [](reader& r, const craftedIndex&) { EXPECT_TRUE(expand(**r->Postings("\x07", "\x09")).empty()); }},
      {"series label count beyond its labels",
       {"", bytes().uvarint(kMiB + 5).uvarint(uint64_t{1} << 40).raw(std::string(kMiB, '\x01')).str(), kEmptyTable,
        kEmptyTable},
       series},
      {"series chunk count beyond its chunks",
       {"", bytes().uvarint(kMiB + 10).uvarint(0).uvarint(uint64_t{1} << 40).raw(std::string(kMiB, '\x80')).str(),
        kEmptyTable, kEmptyTable},
       series},
      {"label values beyond the symbols",
       {"", valueIndex, table(1, labelEntry), kEmptyTable},
       [](reader& r, const craftedIndex&) {
         // The querier takes the reader over, which is why ask receives the owning pointer by
         // reference. The first reference already fails its lookup, so the call must not set aside
         // room for all the claimed values beforehand.
         blockQuerier q(std::move(r), std::make_unique<mockChunkReader>(), newEmptyTombstoneReader(), 0, 1);
         Result<std::vector<std::string>> v = q.LabelValues("a");
         ASSERT_FALSE(v.has_value());
         EXPECT_EQ(v.error().message(), "symbol lookup: unknown symbol offset 4008636142");
       }},
  };
  for (const testCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    platform::TestTempDir dir;
    const std::string file = tc.file.str();
    writeIndexBytes(dir.path(), file);
    const uint64_t before = runner::AllocBytes();
    {
      Result<std::unique_ptr<IndexReader>> r = newIndexReader(dir.path());
      ASSERT_TRUE(r.has_value()) << r.error().message();
      tc.ask(*r, tc.file);
    }
    const uint64_t used = runner::AllocBytes() - before;
    // For the dense postings table the factor allows 24 bytes for an entry of 6; the fixed 64 KiB
    // cover what does not grow with the file. A structure sized from a claimed count of 2^32 - 1
    // would exceed the limit by far, even at one byte per entry.
    EXPECT_LE(used, 4 * file.size() + 64 * 1024) << "file of " << file.size() << " bytes";
  }
}

TEST(IndexReaderTest, SeriesOfDamagedEntriesFails) {
  struct testCase {
    std::string name;
    std::string file;
    uint64_t ref;
    std::string want;
  };
  const std::string golden = goldenIndex();
  // With length 2 the entry holds the label count and the name offset but no value; with length 6
  // it ends after MinTime, before the duration. Offset 16 is the letter inside the symbol that
  // starts at 15, so it names nothing. A chunk count of 2 finds bytes for only one chunk.
  const std::vector<testCase> cases = {
      {"reference past the end", golden, golden.size(), "read series 162: invalid size"},
      {"reference far outside", golden, uint64_t{1} << 40, "read series 1099511627776: invalid size"},
      {"entry running past the end", patched(23, "\xFF\x7F"), 23, "read series 23: invalid size"},
      {"label offsets cut short", patched(23, "\x02"), 23, "read series label offsets: invalid size"},
      {"unknown name", patched(25, "\x10"), 23, "lookup label name: unknown symbol offset 16"},
      {"unknown value", patched(26, "\x10"), 23, "lookup label value: unknown symbol offset 16"},
      {"first chunk cut short", patched(23, "\x06"), 23, "read meta for chunk 0: invalid size"},
      {"second chunk missing", patched(27, "\x02"), 23, "read meta for chunk 1: invalid size"},
  };
  for (const testCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    platform::TestTempDir dir;
    writeIndexBytes(dir.path(), tc.file);
    std::unique_ptr<IndexReader> r = mustReader(dir.path());
    ASSERT_NE(r, nullptr);
    // Buffers that still hold the series read before: none of it may stand beside the error.
    labels::Labels l = labels::FromStrings("a", "1", "b", "2");
    std::vector<ChunkMeta> c = {ChunkMeta{8, nullptr, 0, 100}};
    Error err = r->Series(tc.ref, &l, &c);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), tc.want);
    EXPECT_TRUE(l.empty());
    EXPECT_TRUE(c.empty());
  }
}

TEST(IndexReaderTest, DamagedEntriesOfLabelValuesAndPostings) {
  platform::TestTempDir dir;
  // Width 0: no tuples, no division by zero.
  writeIndexBytes(dir.path(), patched(44, "\x00\x00\x00\x00"s));
  std::unique_ptr<IndexReader> r = mustReader(dir.path());
  ASSERT_NE(r, nullptr);
  std::unique_ptr<StringTuples> t = *r->LabelValues({"a"});
  EXPECT_EQ(t->Len(), 0);
  EXPECT_EQ(Cause(t->At(0).error()), errInvalidSize);

  // A tuple reference that names no symbol; a tuple past the entry.
  writeIndexBytes(dir.path(), patched(52, "\x00\x00\x00\x0E"s));
  r = mustReader(dir.path());
  ASSERT_NE(r, nullptr);
  t = *r->LabelValues({"a"});
  ASSERT_EQ(t->Len(), 1);
  // 14 is the letter inside the symbol that starts at 13; only the start of a symbol can be looked
  // up.
  EXPECT_EQ(t->At(0).error().message(), "symbol lookup: unknown symbol offset 14");
  EXPECT_EQ(Cause(t->At(1).error()), errInvalidSize);
  // Indices outside 0 to Len() - 1 are errors, negative ones included, and do not read beyond the
  // entry.
  EXPECT_EQ(Cause(t->At(-1).error()), errInvalidSize);

  // Entries whose length runs past the end of the file.
  writeIndexBytes(dir.path(), patched(40, "\x7F\xFF\xFF\xFF"s).replace(60, 4, "\xFF\xFF\xFF\xFF"s));
  r = mustReader(dir.path());
  ASSERT_NE(r, nullptr);
  // patched() skips the sum of a section that leaves the file, and the postings length is replaced
  // after it has returned, so the reader must judge both entries by their size alone. The file
  // still opens, because only the tables are read at that point.
  EXPECT_EQ(r->LabelValues({"a"}).error().message(), "read label value index: invalid size");
  EXPECT_EQ(r->Postings("a", "1").error().message(), "get postings bytes: invalid size");
}

TEST(StringTuplesTest, WidthAndOrder) {
  // Three values do not divide into pairs. Width 0 is refused even for an empty list, where no
  // value is left over.
  Result<std::unique_ptr<stringTuples>> bad = newStringTuples({"a", "b", "c"}, 2);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "string tuple list: invalid size");
  EXPECT_EQ(Cause(bad.error()), errInvalidSize);
  EXPECT_FALSE(newStringTuples({}, 0).has_value());

  // The tuples are (b, a), (a, c), (a, b), (a, b). Less, Swap and At count tuples and not strings,
  // so Swap(0, 1) exchanges both members of each.
  std::unique_ptr<stringTuples> t = *newStringTuples({"b", "a", "a", "c", "a", "b", "a", "b"}, 2);
  ASSERT_EQ(t->Len(), 4);
  EXPECT_TRUE(t->Less(1, 0));
  EXPECT_FALSE(t->Less(2, 3));  // equal tuples are not less
  EXPECT_FALSE(t->Less(3, 2));
  t->Swap(0, 1);
  EXPECT_THAT(*t->At(0), ElementsAre("a", "c"));
  EXPECT_THAT(*t->At(1), ElementsAre("b", "a"));
  t->Sort();
  EXPECT_THAT(allTuples(*t), ElementsAre(ElementsAre("a", "b"), ElementsAre("a", "b"), ElementsAre("a", "c"),
                                         ElementsAre("b", "a")));
  EXPECT_EQ(Cause(t->At(4).error()), errInvalidSize);
}

TEST(IndexWriterStageTest, Names) {
  EXPECT_EQ(indexWriterStageString(indexWriterStage::none), "none");
  EXPECT_EQ(indexWriterStageString(indexWriterStage::labelIndex), "label index");
  EXPECT_EQ(indexWriterStageString(indexWriterStage::done), "done");
  // A value outside the enumeration still gets a printable name.
  EXPECT_EQ(indexWriterStageString(static_cast<indexWriterStage>(6)), "<unknown>");
}

// The mock's refusals leave its state as it was.
TEST(MockIndexTest, RefusalsKeepTheFirstWrite) {
  mockIndex m = newMockIndex();
  std::vector<ChunkMeta> chunks = {meta(1, 0, 10)};
  ASSERT_FALSE(m.AddSeries(1, labels::FromStrings("a", "a"), chunks));
  EXPECT_EQ(m.AddSeries(1, labels::FromStrings("b", "b"), {}).message(),
            "series with reference 1 already added");
  labels::Labels l;
  std::vector<ChunkMeta> c;
  ASSERT_FALSE(m.Series(1, &l, &c));
  EXPECT_EQ(l, labels::FromStrings("a", "a"));
  EXPECT_EQ(c, chunks);

  // Unlike the writer, the mock takes single names only, both for writing and for reading. An
  // unknown single name is no error and gives an empty list, as with the reader.
  EXPECT_EQ(m.WriteLabelIndex({"a", "b"}, {"1", "2"}).message(), "composite indexes not supported yet");
  ASSERT_FALSE(m.WriteLabelIndex({"a"}, {"b", "a"}));
  EXPECT_THAT(allTuples(**m.LabelValues({"a"})), ElementsAre(ElementsAre("a"), ElementsAre("b")));
  EXPECT_EQ((*m.LabelValues({"zz"}))->Len(), 0);
  EXPECT_EQ(m.LabelValues({"a", "b"}).error().message(), "composite indexes not supported yet");

  std::vector<uint64_t> first = {1}, second = {1, 2};
  ASSERT_FALSE(m.WritePostings("a", "a", *newListPostings(first)));
  // IndexWriter would let the later list win. A test that writes the same pair twice to both must
  // therefore expect this error from the mock.
  EXPECT_EQ(m.WritePostings("a", "a", *newListPostings(second)).message(),
            R"(postings for a="a" already added)");
  EXPECT_THAT(expand(**m.Postings("a", "a")), ElementsAre(1));
  // An empty list is a list too.
  std::vector<uint64_t> none;
  ASSERT_FALSE(m.WritePostings("e", "e", *newListPostings(none)));
  // Presence of the pair decides, not the length of its list, so a list without entries blocks a
  // second write as well.
  EXPECT_TRUE(m.WritePostings("e", "e", *newListPostings(first)));

  l = labels::FromStrings("keep", "me");
  c = chunks;
  // An unknown reference leaves the caller's buffers untouched, whereas IndexReader empties them
  // when it fails.
  EXPECT_EQ(m.Series(9, &l, &c), ErrNotFound);
  EXPECT_EQ(l, labels::FromStrings("keep", "me"));
  EXPECT_EQ(c, chunks);
}

TEST(MockIndexTest, SortedPostingsByLabelSet) {
  mockIndex m = newMockIndex();
  ASSERT_FALSE(m.AddSeries(3, labels::FromStrings("b", "b"), {}));
  ASSERT_FALSE(m.AddSeries(1, labels::FromStrings("a", "a", "b", "b"), {}));
  ASSERT_FALSE(m.AddSeries(2, labels::FromStrings("a", "a"), {}));
  std::vector<uint64_t> refs = {3, 1, 2};
  // The label sets sort as {a="a"}, {a="a", b="b"}, {b="b"}, which gives 2, 1, 3. The mock really
  // has to sort: its references are the caller's own numbers and say nothing about label order,
  // unlike the file positions of IndexReader.
  EXPECT_THAT(expand(*m.SortedPostings(newListPostings(refs))), ElementsAre(2, 1, 3));

  const Error boom = Error::New("boom");
  // A failing input gives a list that ends at once. Its Err() wraps the original error, which
  // Cause() recovers.
  std::unique_ptr<Postings> p = m.SortedPostings(ErrPostings(boom));
  EXPECT_FALSE(p->Next());
  EXPECT_EQ(p->Err().message(), "expand postings: boom");
  EXPECT_EQ(Cause(p->Err()), boom);
}

// Reads everything a reader of a damaged file offers; it may fail, but must not crash.
void probe(const std::string& dir, size_t fileSize) {
  Result<std::unique_ptr<IndexReader>> rr = newIndexReader(dir);
  // Refusing to open is a valid outcome for damaged bytes.
  if (!rr) return;
  IndexReader& r = **rr;
  (void)r.Symbols();
  labels::Labels l;
  std::vector<ChunkMeta> c;
  auto walk = [&](Postings& p) {
    // The cap of 64 entries keeps the time per file bounded, since thousands of files are probed.
    // Errors from Series are dropped on purpose: a damaged position may well lead nowhere.
    for (int n = 0; p.Next() && n < 64; n++) (void)r.Series(p.At(), &l, &c);
  };
  Result<std::vector<std::vector<std::string>>> idx = r.LabelIndices();
  // An error from LabelIndices counts as having no indices, and the probing goes on with the
  // postings and series below.
  for (const std::vector<std::string>& names : idx.value_or(std::vector<std::vector<std::string>>{})) {
    Result<std::unique_ptr<StringTuples>> t = r.LabelValues(names);
    if (!t) continue;
    for (int i = 0; i < (*t)->Len() && i < 64; i++) {
      Result<std::vector<std::string>> tuple = (*t)->At(i);
      // Postings are looked up by one name and one value, so indices of several names go no
      // further than reading the tuple. Taking the first string is possible because a stored width
      // of 0 gives Len() 0 and never reaches this point.
      if (!tuple || names.size() != 1) continue;
      if (Result<std::unique_ptr<Postings>> p = r.Postings(names[0], (*tuple)[0])) walk(**p);
    }
  }
  if (Result<std::unique_ptr<Postings>> p = r.Postings("", "")) walk(**p);
  // Positions that come from no postings list: the header, the byte after it, one further inside,
  // the last byte, the end of the file and the largest value there is. An empty file does not get
  // this far, so fileSize - 1 does not wrap.
  for (uint64_t ref : {uint64_t{0}, uint64_t{5}, uint64_t{23}, uint64_t{fileSize - 1}, uint64_t{fileSize},
                       std::numeric_limits<uint64_t>::max()}) {
    (void)r.Series(ref, &l, &c);
  }
  (void)r.Close();
}

// A small index with every kind of section and entry.
std::string fuzzSeed(const std::string& dir) {
  std::unique_ptr<IndexWriter> w = mustWriter(dir);
  EXPECT_NE(w, nullptr);
  StringSet sym = {"", "a", "b", "c", "1", "2", "3", "host", "job", "node-01", "node-02"};
  EXPECT_FALSE(w->AddSymbols(sym));
  // The sets are listed in ascending order, as AddSeries requires.
  std::vector<labels::Labels> sets = {labels::FromStrings("a", "1", "host", "node-01"),
                                      labels::FromStrings("a", "1", "host", "node-02"),
                                      labels::FromStrings("a", "2", "b", "3", "job", "c"),
                                      labels::FromStrings("b", "1"), labels::FromStrings("job", "a")};
  std::unique_ptr<memPostings> mp = newMemPostings();
  for (size_t i = 0; i < sets.size(); i++) {
    std::vector<ChunkMeta> chunks;
    // i % 3 + 1 chunks, that is 1, 2, 3, 1 and 2 for the five series. Each chunk ends one before
    // the next begins: 0 to 99, 100 to 199, 200 to 299.
    for (size_t j = 0; j < i % 3 + 1; j++) chunks.push_back(meta(i * 1000 + j * 37, j * 100, j * 100 + 99));
    EXPECT_FALSE(w->AddSeries(i, sets[i], chunks));
    mp->add(i, sets[i]);
  }
  EXPECT_FALSE(w->WriteLabelIndex({"a"}, {"1", "2"}));
  EXPECT_FALSE(w->WriteLabelIndex({"host"}, {"node-01", "node-02"}));
  EXPECT_FALSE(w->WriteLabelIndex({"a", "b"}, {"2", "3", "1", "1"}));
  // The keys include ("", ""), the list of all series, which probe() and the test with several
  // threads read.
  for (const labels::Label& k : mp->keys())
    EXPECT_FALSE(w->WritePostings(k.Name, k.Value, *mp->get(k.Name, k.Value)));
  EXPECT_FALSE(w->Close());
  return readIndex(dir);
}

TEST(IndexReaderTest, ServesSeveralTasksAtOnce) {
  platform::TestTempDir dir;
  fuzzSeed(dir.path());
  std::unique_ptr<IndexReader> r = mustReader(dir.path());
  ASSERT_NE(r, nullptr);
  // What one task reads alone is what every task reads while the others do the same.
  auto readAll = [&r] {
    std::vector<std::string> out;
    labels::Labels l;
    std::vector<ChunkMeta> c;
    std::unique_ptr<Postings> p = *r->Postings("", "");
    while (p->Next()) {
      EXPECT_FALSE(r->Series(p->At(), &l, &c));
      out.push_back(l.String() + std::to_string(c.size()));
    }
    const std::vector<std::vector<std::string>> indices = *r->LabelIndices();
    for (const std::vector<std::string>& names : indices) {
      for (const std::vector<std::string>& tuple : allTuples(**r->LabelValues(names))) {
        out.insert(out.end(), tuple.begin(), tuple.end());
      }
    }
    return out;
  };
  const std::vector<std::string> want = readAll();
  // Five series, two values each for a and host, and two tuples of two strings for the pair (a,
  // b): 13 strings.
  ASSERT_EQ(want.size(), 5u + 2 + 2 + 2 * 2);
  std::vector<std::thread> tasks;
  for (int i = 0; i < 4; i++) {
    tasks.emplace_back([&] {
      for (int j = 0; j < 200; j++) EXPECT_EQ(readAll(), want);
    });
  }
  for (std::thread& t : tasks) t.join();
}

TEST(IndexReaderFuzzTest, TruncatedFlippedAndRandomFilesNeverCrash) {
  platform::TestTempDir dir;
  const std::string seed = fuzzSeed(dir.path());
  ASSERT_GT(seed.size(), 200u);
  // Each file replaces the one before it in the same directory, so probe() must have closed its
  // reader by the time it returns.
  auto run = [&](const std::string& b) {
    writeIndexBytes(dir.path(), b);
    probe(dir.path(), b.size());
  };

  // Each shorter prefix, the empty file included, and after that each single bit of the whole
  // file.
  for (size_t n = 0; n < seed.size(); n++) run(seed.substr(0, n));
  for (size_t bit = 0; bit < seed.size() * 8; bit++) {
    std::string b = seed;
    b[bit / 8] = static_cast<char>(b[bit / 8] ^ (1 << (bit % 8)));
    run(b);
  }

  // A fixed seed makes a failing run repeatable.
  std::mt19937_64 rng(1);
  for (int i = 0; i < 2000; i++) {
    std::string b = seed;
    // Several random bytes at once, sometimes in the table of contents.
    for (int k = 0; k < 1 + i % 8; k++) {
      // In one run of three the offset falls in the last kTOCSize bytes, between size - kTOCSize
      // and size - 1; otherwise it can be anywhere. Small random changes would seldom hit the
      // table of contents by chance alone.
      size_t off = (i % 3 == 0) ? b.size() - 1 - rng() % index_format::kTOCSize : rng() % b.size();
      b[off] = static_cast<char>(rng());
    }
    run(b);
  }
  for (int i = 0; i < 1000; i++) {
    // Random bytes behind a valid magic, with a table of contents that points inside them.
    std::string b(5 + rng() % 400, '\0');
    for (char& ch : b) ch = static_cast<char>(rng());
    // Only the first four bytes are fixed; the fifth byte of the header stays random.
    b.replace(0, 4, "\xBA\xAA\xD7\x00"s);
    bytes toc;
    for (int k = 0; k < 6; k++) toc.be64(rng() % b.size());
    b += toc.str() + "\0\0\0\0"s;
    run(b);
  }
}

}  // namespace
}  // namespace quildra
