// Opening and scanning hostile ISO 9660 images, as `timkit scan` does:
// directories of thousands of entries of one name, of distinct names that
// each claim the whole image, of directories over each other's sectors,
// and of names under a deep path. Each shape at growing sizes up to 10 MB,
// so the time a megabyte shows whether it grows with the image or faster.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "disc/Disc.h"
#include "scan/ScanInput.h"
#include "tests/support/HostileDisc.h"
#include "tests/support/TestSupport.h"

namespace {

enum TShape { OneName, ClaimsWhole, Overlapping, DeepPath };

std::vector<std::uint8_t> Build(TShape shape, std::uint32_t n) {
  std::vector<hostile::TEntry> entries;
  switch (shape) {
    case OneName:
      for (std::uint32_t i = 0; i < n; ++i) entries.push_back({"A.TIM;1", i % 4, 2048});
      return hostile::ImageWithRoot(entries, 4);
    case ClaimsWhole: {
      // Sized to take the image's every sector, directory included.
      const std::uint32_t sectors = 18 + (n * 48 + 2047) / 2048 + 4;
      for (std::uint32_t i = 0; i < n; ++i) {
        char name[24];
        std::snprintf(name, sizeof name, "N%07u.BIN;1", i);
        entries.push_back({name, 0, sectors * 2048, false, true});
      }
      return hostile::ImageWithRoot(entries, 4);
    }
    case Overlapping:
      // Each directory from one sector later to the end of the data.
      for (std::uint32_t i = 0; i < n; ++i) entries.push_back({"D" + std::to_string(i), i, (n - i) * 2048, true});
      return hostile::ImageWithRoot(entries, n);
    case DeepPath: {
      // Nested folders of long names down to the longest path read, then
      // `n` files in the deepest.
      std::vector<std::uint8_t> iso(18 * 2048, 0);
      const std::uint32_t depth = static_cast<std::uint32_t>(disc::MaxDiscPathBytes / 201);
      std::uint32_t sector = 18 + depth;
      for (std::uint32_t i = 0; i < n; ++i) entries.push_back({"F" + std::to_string(i) + ";1", 0, 2048, false, true});
      const std::uint32_t deepest = hostile::WriteDirectory(iso, sector, entries);
      for (std::uint32_t d = depth; d-- > 0;) {
        std::vector<hostile::TEntry> one = {{std::string(200, 'A' + static_cast<char>(d)), sector, d + 1 == depth ? deepest : 2048, true, true}};
        hostile::WriteDirectory(iso, 18 + d, one);
        sector = 18 + d;
      }
      hostile::WriteVolumeDescriptors(iso, 18, 2048);
      return iso;
    }
  }
  return {};
}

void BM_OpenAndScan(benchmark::State& state) {
  const auto shape = static_cast<TShape>(state.range(0));
  const auto n = static_cast<std::uint32_t>(state.range(1));
  const auto jobs = static_cast<unsigned>(state.range(2));  // 0: every core, as timkit scan
  testutil::TTempFolder folder;
  const std::vector<std::uint8_t> iso = Build(shape, n);
  const std::string path = folder.Write("hostile.iso", iso);
  std::size_t notes = 0, streams = 0;
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const disc::TInput input = disc::OpenInput(path);
    scan::TScanCounts counts;
    scan::TScanOptions options;
    options.Threads = jobs;
    scan::ScanInput(input, true, counts, [](const scan::TFoundHit&) {}, {}, options);
    benchmark::DoNotOptimize(counts.Hits);
    notes = input.Notes.size();
    streams = input.Streams.size();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  const double megabytes = static_cast<double>(iso.size()) / 1e6;
  state.counters["image_MB"] = megabytes;
  state.counters["ms_per_MB"] = seconds * 1e3 / static_cast<double>(state.iterations()) / megabytes;
  state.counters["notes"] = static_cast<double>(notes);
  state.counters["streams"] = static_cast<double>(streams);
}

}  // namespace

BENCHMARK(BM_OpenAndScan)
    ->ArgNames({"shape", "n", "jobs"})
    ->Apply([](benchmark::internal::Benchmark* b) {
      const std::pair<TShape, std::int64_t> sizes[] = {
          {OneName, 4000},       {OneName, 8000},       {OneName, 16000},   {OneName, 240000},
          {ClaimsWhole, 50000},  {ClaimsWhole, 200000}, {Overlapping, 1000}, {Overlapping, 4800},
          {DeepPath, 50000},     {DeepPath, 240000},
      };
      for (const auto& [shape, n] : sizes)
        for (std::int64_t jobs : {0, 1}) b->Args({shape, n, jobs});
    })
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
