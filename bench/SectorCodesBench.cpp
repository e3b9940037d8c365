// The raw-sector writer's codes for one sector of random user data, in
// bytes of user data a second: what writing a disc image's worth of
// sectors costs beside reading them.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "disc/SectorCodes.h"

namespace {

using disc::TSectorKind;

std::vector<std::uint8_t> RandomSector(TSectorKind kind) {
  std::mt19937 random(2352);
  std::vector<std::uint8_t> data(2324);
  for (auto& b : data) b = static_cast<std::uint8_t>(random());
  std::vector<std::uint8_t> sector(2352);
  disc::BuildSector(sector.data(), kind, 1000, data.data());
  return sector;
}

std::int64_t UserBytes(TSectorKind kind) { return kind == TSectorKind::Mode2Form2 ? 2324 : 2048; }

void BM_Edc(benchmark::State& bench) {
  const std::vector<std::uint8_t> sector = RandomSector(TSectorKind::Mode2Form1);
  for (auto _ : bench) benchmark::DoNotOptimize(disc::ComputeEdc(sector.data() + 16, 2056));
  bench.SetBytesProcessed(bench.iterations() * 2048);
}

void BM_WriteSectorCodes(benchmark::State& bench, TSectorKind kind) {
  std::vector<std::uint8_t> sector = RandomSector(kind);
  for (auto _ : bench) {
    disc::WriteSectorCodes(sector.data(), kind);
    benchmark::ClobberMemory();
  }
  bench.SetBytesProcessed(bench.iterations() * UserBytes(kind));
}

void BM_CheckSectorCodes(benchmark::State& bench, TSectorKind kind) {
  const std::vector<std::uint8_t> sector = RandomSector(kind);
  for (auto _ : bench) benchmark::DoNotOptimize(disc::CheckSectorCodes(sector.data()));
  bench.SetBytesProcessed(bench.iterations() * UserBytes(kind));
}

}  // namespace

BENCHMARK(BM_Edc);
BENCHMARK_CAPTURE(BM_WriteSectorCodes, Mode1, TSectorKind::Mode1);
BENCHMARK_CAPTURE(BM_WriteSectorCodes, Mode2Form1, TSectorKind::Mode2Form1);
BENCHMARK_CAPTURE(BM_WriteSectorCodes, Mode2Form2, TSectorKind::Mode2Form2);
BENCHMARK_CAPTURE(BM_CheckSectorCodes, Mode2Form1, TSectorKind::Mode2Form1);

BENCHMARK_MAIN();
