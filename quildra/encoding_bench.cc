// CRC-32C throughput against a byte-at-a-time table.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "quildra/encoding.h"

namespace quildra {
namespace {

// Entry i is the register after byte i has gone through eight polynomial steps, so a whole byte
// costs one lookup.
struct Table {
  uint32_t t[256];
  Table() {
    for (uint32_t i = 0; i < 256; i++) {
      uint32_t c = i;
      for (int k = 0; k < 8; k++) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
      t[i] = c;
    }
  }
};

uint32_t TableCrc32c(const std::vector<uint8_t>& b) {
  static const Table table;
  uint32_t crc = 0xFFFFFFFF;
  for (uint8_t x : b) crc = table.t[(crc ^ x) & 0xff] ^ (crc >> 8);
  return ~crc;
}

std::vector<uint8_t> Data(int64_t n) {
  // The fixed seed gives both benchmarks the same bytes for a given n.
  std::mt19937 rng(3);
  std::vector<uint8_t> b(static_cast<size_t>(n));
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

void BM_Crc32c(benchmark::State& state) {
  const auto b = Data(state.range(0));
  // Runs once before the timed loop, so the comparison costs no measured time; on a mismatch the
  // run is marked as failed and the loop does no iterations.
  if (Crc32c(b) != TableCrc32c(b)) state.SkipWithError("checksums differ");
  for (auto _ : state) benchmark::DoNotOptimize(Crc32c(b));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Crc32c)->Arg(64)->Arg(4096)->Arg(1 << 20);

void BM_Crc32cByteTable(benchmark::State& state) {
  const auto b = Data(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(TableCrc32c(b));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
// The same three sizes as BM_Crc32c, so the results compare line by line.
BENCHMARK(BM_Crc32cByteTable)->Arg(64)->Arg(4096)->Arg(1 << 20);

}  // namespace
}  // namespace quildra
