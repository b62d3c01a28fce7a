// Writes the seed corpus of every fuzz target from valid files made by the engine's own writers:
//   seed_corpus OUT  ->  OUT/<target>/<seed>
// Deterministic, so that every build starts its fuzzing from the same inputs.
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "platform/format.h"
#include "platform/fs.h"
#include "quildra/block_meta.h"
#include "quildra/chunk_files.h"
#include "quildra/chunks/xor.h"
#include "quildra/files.h"
#include "quildra/encoding.h"
#include "quildra/index.h"
#include "quildra/tombstones.h"
#include "quildra/wal.h"

using namespace quildra;

namespace {

// A string_view need not end in a zero byte, hence the explicit length for %.*s. std::exit does
// not unwind, so main's removal of the temporary directory is not reached after a failure.
[[noreturn]] void die(std::string_view what, const Error& err) {
  std::fprintf(stderr, "seed_corpus: %.*s: %s\n", static_cast<int>(what.size()), what.data(),
               err.message().c_str());
  std::exit(1);
}

// Unwraps a result or ends the program, so the writers' calls can be chained without error paths.
// The value is moved out of the by-value parameter, which lets it return move-only types such as
// unique_ptr.
template <typename T>
T must(Result<T> r, std::string_view what) {
  if (!r) die(what, r.error());
  return std::move(*r);
}

// The test is the reverse of the one above: an Error is true when something failed, a Result when
// it holds a value.
void must(const Error& err, std::string_view what) {
  if (err) die(what, err);
}

struct out {
  std::string root;
  void put(const std::string& target, const std::string& name, std::string_view data) const {
    std::string dir = platform::JoinPath(root, target);
    must(platform::MkdirAll(dir, 0777), "mkdir");
    must(platform::WriteFile(platform::JoinPath(dir, name), data), "write seed");
  }
};

std::string read(const std::string& path) { return must(platform::ReadFile(path), "read " + path); }

// Chunks of a few shapes: empty, one sample, regular scrapes, jittered times with odd values.
std::vector<std::shared_ptr<chunks::XORChunk>> sampleChunks() {
  std::vector<std::shared_ptr<chunks::XORChunk>> res;
  // The standard fixes this engine's output for a given seed. Values are reduced with % because
  // the library's distributions may differ between implementations.
  std::mt19937_64 rng(1);
  const std::vector<std::vector<std::pair<int64_t, double>>> shapes = [&] {
    // s[0] is left as it is and becomes the chunk without samples.
    std::vector<std::vector<std::pair<int64_t, double>>> s(4);
    s[1] = {{1000, 1.5}};
    // Times run from 0 to 15000 * 119 = 1785000 in equal steps, values from 100 to 219.
    for (int i = 0; i < 120; i++) s[2].push_back({int64_t{15000} * i, 100.0 + i});
    int64_t t = -5000;
    for (int i = 0; i < 40; i++) {
      // The step lies in 0 to 99999, so times never go back but may repeat.
      t += static_cast<int64_t>(rng() % 100000);
      // The array is rebuilt on each pass, so rng is drawn twice per sample, for the step and for
      // the last entry, even when i % 6 picks another entry. Drawing only when needed would change
      // every later time.
      const double vals[] = {0,
                             -0.0,
                             1e300,
                             std::numeric_limits<double>::quiet_NaN(),
                             std::numeric_limits<double>::infinity(),
                             static_cast<double>(rng() % 1000) / 7};
      s[3].push_back({t, vals[i % 6]});
    }
    return s;
  }();
  for (const auto& shape : shapes) {
    auto c = chunks::NewXORChunk();
    auto app = must(c->Appender(), "appender");
    for (auto [t, v] : shape) must(app->Append(t, v), "append");
    res.push_back(c);
  }
  return res;
}

std::string bytesOf(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }

void xorSeeds(const out& o) {
  int i = 0;
  for (const auto& c : sampleChunks())
    o.put("xor_chunk", platform::Format("chunk%d", i++), bytesOf(c->Bytes()));
}

void chunkFileSeeds(const out& o, const std::string& tmp) {
  std::string dir = platform::JoinPath(tmp, "chunks");
  auto w = must(newChunkWriter(dir, 1 << 20), "chunk writer");
  std::vector<ChunkMeta> metas;
  for (const auto& c : sampleChunks()) metas.push_back(ChunkMeta{0, c, 0, 0});
  must(w->WriteChunks(metas), "write chunks");
  must(w->Close(), "close chunk writer");
  // Only the first segment is read back, so all the chunks have to fit in it.
  std::string seg = read(platform::JoinPath(dir, "000001"));
  o.put("chunk_files", "one_segment", seg);
  // The second copy begins with the segment header, which is where the chunk_files target cuts its
  // input, so this seed becomes two files.
  o.put("chunk_files", "two_segments", seg + seg);
}

void indexSeeds(const out& o, const std::string& tmp) {
  std::string dir = platform::JoinPath(tmp, "index");
  must(platform::MkdirAll(dir, 0777), "mkdir");
  const std::vector<labels::Labels> series = {
      labels::FromStrings("__name__", "http_requests", "code", "200", "job", "a"),
      labels::FromStrings("__name__", "up", "job", "a"),
      labels::FromStrings("__name__", "up", "job", "b"),
  };
  // The set takes each string once, though "up", "job" and "a" recur across the series.
  StringSet syms;
  for (const auto& l : series) {
    for (const auto& lb : l) syms.insert(lb.Name), syms.insert(lb.Value);
  }
  auto w = must(newIndexWriter(dir), "index writer");
  must(w->AddSymbols(syms), "symbols");
  for (size_t i = 0; i < series.size(); i++) {
    // A reference is the segment number shifted left by 32, or'ed with an offset: the first ones
    // are 8, 108 and 208 in segment 0, the second is offset 8 in segment 1. No chunk data is
    // needed, only references and times.
    std::vector<ChunkMeta> chks = {ChunkMeta{uint64_t{8} + 100 * i, nullptr, 0, 999},
                                   ChunkMeta{uint64_t{1} << 32 | 8, nullptr, 1000, 2000}};
    // Series are numbered from 1; the postings lists below name them by these numbers.
    must(w->AddSeries(i + 1, series[i], chks), "series");
  }
  must(w->WriteLabelIndex({"job"}, {"a", "b"}), "label index");
  must(w->WriteLabelIndex({"__name__"}, {"http_requests", "up"}), "label index");
  // The values are one flat list cut into tuples as long as the name list: here a single tuple
  // ("200", "a"), whereas {"a", "b"} under "job" alone makes two.
  must(w->WriteLabelIndex({"code", "job"}, {"200", "a"}), "label index");
  auto post = [&](std::string_view n, std::string_view v, std::vector<uint64_t> refs) {
    std::unique_ptr<Postings> p = newListPostings(std::move(refs));
    must(w->WritePostings(n, v, *p), "postings");
  };
  // The empty name and value stand for the list of all series.
  post("", "", {1, 2, 3});
  post("__name__", "http_requests", {1});
  post("__name__", "up", {2, 3});
  post("code", "200", {1});
  post("job", "a", {1, 2});
  post("job", "b", {3});
  must(w->Close(), "close index");
  o.put("index", "three_series", read(platform::JoinPath(dir, "index")));

  // Counts that claim far more than the bytes hold: a symbol table of 16 KiB of empty symbols whose
  // count is 2^32-1, and two empty offset tables.
  encbuf b;
  b.putBE32(0xBAAAD700);
  b.putByte(1);
  const uint32_t symbolBytes = 16 << 10;
  // This length is true, 16384 + 4 = 16388 with the count included; only the count that follows is
  // false.
  b.putBE32(symbolBytes + 4);
  b.putBE32(0xFFFFFFFF);
  b.putString(std::string(symbolBytes, '\0'));
  b.putBE32(0);  // checksum, never examined
  std::vector<uint64_t> tables;
  for (int t = 0; t < 2; t++) {
    // The header takes 5 bytes and the symbol section 4 + 16388 + 4, so the tables start at 16401
    // and 16413.
    tables.push_back(b.len());
    b.putBE32(4);
    b.putBE32(0);
    b.putBE32(0);
  }
  // The index target reads slots one, four and six as the symbol table, the label index table and
  // the postings table; the symbol table starts at 5, right after the header.
  for (uint64_t pos : {uint64_t{5}, uint64_t{0}, uint64_t{0}, tables[0], uint64_t{0}, tables[1]}) b.putBE64(pos);
  b.putBE32(0);
  o.put("index", "claimed_counts",
        std::string_view(reinterpret_cast<const char*>(b.get().data()), b.len()));
}

void tombstoneSeeds(const out& o, const std::string& tmp) {
  std::string dir = platform::JoinPath(tmp, "tombstones");
  must(platform::MkdirAll(dir, 0777), "mkdir");
  memTombstones t;
  t.add(1, {0, 100});
  t.add(1, {200, 300});
  // This interval and the next reach the ends of the int64 range, and the next one's reference
  // needs more than 32 bits.
  t.add(7, {std::numeric_limits<int64_t>::min(), -5});
  t.add(1ull << 40, {5, std::numeric_limits<int64_t>::max()});
  must(writeTombstoneFile(dir, t), "write tombstones");
  std::string file = read(platform::JoinPath(dir, kTombstonesFilename));
  // The first byte is the harness's: odd sets the checksum right.
  o.put("tombstones", "as_written", std::string(1, '\0') + file);
  // Both seeds hold the same valid file; mutations of this one still get a matching checksum.
  o.put("tombstones", "checksum_fixed", std::string(1, '\1') + file);
}

void walSeeds(const out& o, const std::string& tmp) {
  std::string dir = platform::JoinPath(tmp, "wal");
  auto w = must(OpenSegmentWAL(dir, nullptr, false, std::chrono::nanoseconds(0), nullptr), "open wal");
  w->segmentSize = 1 << 12;
  std::vector<RefSeries> series = {{1, labels::FromStrings("__name__", "up", "job", "a")},
                                   {2, labels::FromStrings("__name__", "up", "job", "b")}};
  must(w->LogSeries(series), "log series");
  // Series 2 steps back from 1000 to -7, so the log also holds a falling time and a negative one.
  std::vector<RefSample> samples = {{1, 1000, 1.0}, {2, 1000, 0.5}, {1, 2000, -3}, {2, -7, 1e10}};
  must(w->LogSamples(samples), "log samples");
  std::vector<Stone> stones = {{1, Intervals{{0, 10}, {20, 30}}}, {2, Intervals{{-5, 5}}}};
  must(w->LogDeletes(stones), "log deletes");
  // Forces a second segment, whose samples refer to series logged only in the first.
  must(w->cut(), "cut");
  must(w->LogSamples(samples), "log samples");
  must(w->Close(), "close wal");
  w.reset();
  // Segments without the zeros of their preallocated end (eight stay: a zero type byte ends the data).
  std::string all;
  for (const std::string& p : must(sequenceFiles(dir), "segments")) {
    std::string seg = read(p);
    // For a segment of zeros alone, find_last_not_of gives npos, and npos + 1 wraps to 0, so
    // everything is erased.
    seg.erase(seg.find_last_not_of('\0') + 1);
    all += seg + std::string(8, '\0');
  }
  for (const char* target : {"wal", "head_replay"}) {
    o.put(target, "as_written", std::string(1, '\0') + all);
    o.put(target, "checksums_fixed", std::string(1, '\1') + all);
  }
}

void metaSeeds(const out& o) {
  std::mt19937_64 rng(2);
  BlockMeta m;
  // A constant time and a seeded rng, not the clock, keep the ULIDs equal from run to run.
  m.ulid = must(ULID::New(1500000000000, rng), "ulid");
  m.MinTime = -1000;
  m.MaxTime = 7200000;
  m.Stats = BlockStats{1000, 10, 20, 1};
  m.Compaction.Level = 2;
  // Elements in braces are evaluated left to right, so the two draws from rng keep their order.
  m.Compaction.Sources = {must(ULID::New(1, rng), "ulid"), must(ULID::New(2, rng), "ulid")};
  o.put("block_meta", "full", encodeMetaFile(m));
  o.put("block_meta", "minimal", encodeMetaFile(BlockMeta{}));
}

void textSeeds(const out& o) {
  // After C++ unescaping, the parser sees two backslashes in C:\\DIR and a backslash with an n
  // after "file:", not a line break.
  o.put("textparse", "lines",
        "# HELP http_requests_total The total number of HTTP requests.\n"
        "# TYPE http_requests_total counter\n"
        "http_requests_total{method=\"post\",code=\"200\"} 1027 1395066363000\n"
        "http_requests_total{method=\"post\",code=\"400\"}    3 1395066363000\n"
        "msdos_file_access_time_seconds{path=\"C:\\\\DIR\\\\FILE.TXT\",error=\"Cannot find "
        "file:\\n\\\"FILE.TXT\\\"\"} 1.458255915e9\n"
        "metric_without_timestamp_and_labels 12.47\n"
        "something_weird{problem=\"division by zero\"} +Inf -3982045\n"
        "nan_value NaN\n"
        "utf8{a=\"\xc3\xa9t\xc3\xa9\"} -0.5e-3 0\n");
  // Covers empty braces, a line of blanks and an empty line between samples.
  o.put("textparse", "empty_labels", "go_gc_duration_seconds{} 4.9351e-05\n  \n\nup 1\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: seed_corpus OUT\n");
    return 2;
  }
  out o{argv[1]};
  // The functions that write files each use their own subdirectory here, so their files do not
  // mix.
  std::string tmp = must(platform::MkdirTemp("", "quildra-seeds-"), "temp dir");
  xorSeeds(o);
  chunkFileSeeds(o, tmp);
  indexSeeds(o, tmp);
  tombstoneSeeds(o, tmp);
  walSeeds(o, tmp);
  metaSeeds(o);
  textSeeds(o);
  must(platform::RemoveAll(tmp), "remove temp dir");
  return 0;
}
