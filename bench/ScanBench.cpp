// The scanner against reading the same file, side by side: a 700 MB raw
// disc image (an ISO 9660 image of game-like data made by genisoimage,
// wrapped into Mode 2 Form 1 sectors) and a 700 MB plain file, both from the
// page cache. Each is timed as `cat FILE > /dev/null`, as the scanner in a
// child process (its peak memory is the child's), and, when built, as the
// real `timkit scan FILE > /dev/null` (TIMKIT_PATH) taking turns with `cat`,
// with the ratio of their medians; and `timkit vram FILE -o OUT.png` taking
// turns with `timkit scan FILE`. The inputs are made at start-up in a
// temporary folder and removed at the end; with MORVIK_BENCH_DIR set they
// are made there once and kept for the next run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/ChildRuns.h"
#include "bench/GameData.h"
#include "disc/Disc.h"
#include "scan/Scanner.h"
#include "tests/support/DiscImages.h"
#include "tools/timgen/TimGen.h"

namespace {

using bench::WriteGameData;

constexpr std::uint64_t RawImageBytes = 700ull * 1000 * 1000;
constexpr std::uint64_t PlainBytes = 700ull * 1000 * 1000;

struct TInputs {
  std::string Folder, RawImage, Plain;
  bool Keep = false;
  TInputs() {
    Folder = bench::InputFolder("scan", Keep);
    RawImage = Folder + "/disc.bin";
    Plain = Folder + "/plain.dat";
    if (!std::filesystem::exists(RawImage)) {
      std::filesystem::create_directories(Folder + "/disc/DATA");
      // Four files whose sectors make a 700 MB raw image with the file system.
      const std::uint64_t userBytes = RawImageBytes / discimages::RawSector * discimages::Block - (1 << 20);
      for (int i = 0; i < 4; ++i)
        WriteGameData(Folder + "/disc/DATA/PACK" + std::to_string(i) + ".BIN", userBytes / 4, 10 + i);
      discimages::MakeIso(Folder + "/disc", Folder + "/disc.iso");
      std::filesystem::remove_all(Folder + "/disc");
      discimages::WrapIsoFile(Folder + "/disc.iso", RawImage + ".part");
      std::filesystem::rename(RawImage + ".part", RawImage);
      std::filesystem::remove(Folder + "/disc.iso");
    }
    if (!std::filesystem::exists(Plain)) {
      WriteGameData(Plain + ".part", PlainBytes, 99);
      std::filesystem::rename(Plain + ".part", Plain);
    }
  }
  ~TInputs() {
    if (!Keep) std::filesystem::remove_all(Folder);
  }
};

const TInputs& Inputs() {
  static TInputs inputs;
  return inputs;
}

const std::string& PathOf(int which) { return which == 0 ? Inputs().RawImage : Inputs().Plain; }

using bench::Median;
using bench::RunChild;
using bench::RunProgram;
using bench::TRun;

TRun RunCat(const std::string& path) { return RunProgram({"cat", path}); }

void Report(benchmark::State& state, const std::string& path, long peak) {
  const auto bytes = static_cast<std::int64_t>(std::filesystem::file_size(path));
  state.SetBytesProcessed(bytes * static_cast<std::int64_t>(state.iterations()));
  state.counters["peak_MB"] = static_cast<double>(peak) / 1e6;
}

void BM_Cat(benchmark::State& state) {
  const std::string& path = PathOf(static_cast<int>(state.range(0)));
  RunCat(path);  // into the page cache
  long peak = 0;
  for (auto _ : state) peak = RunCat(path).PeakBytes;
  Report(state, path, peak);
}

void BM_ScanLibrary(benchmark::State& state) {
  const std::string& path = PathOf(static_cast<int>(state.range(0)));
  long peak = 0;
  for (auto _ : state) {
    peak = RunChild([&] {
      std::uint64_t hits = 0;
      const disc::TInput input = disc::OpenInput(path);
      for (const disc::TStream& stream : input.Streams)
        scan::ScanStream(*stream.Source, [&](const scan::THit&) { ++hits; });
      if (hits == 0) _exit(1);
    }).PeakBytes;
  }
  Report(state, path, peak);
}

#ifdef TIMKIT_PATH
// Two programs, one run of each an iteration, taking turns at going first,
// so both see the same load; the iteration's time is the second's.
// Counters: the medians of both (`first_ms`, `second_ms` under the names
// given), their ratio (wall clock, and processor time, which load on the
// other core disturbs less), and the second's largest peak resident memory.
template <class F, class S>
void TakeTurns(benchmark::State& state, const std::string& path, const char* firstName, F first,
               const char* secondName, S second) {
  std::vector<double> a, b, aCpu, bCpu, aUser, aSystem, bUser, bSystem;
  long peak = 0;
  bool secondFirst = false;
  for (auto _ : state) {
    TRun f, t;
    if (secondFirst) t = second();
    f = first();
    if (!secondFirst) t = second();
    secondFirst = !secondFirst;
    state.SetIterationTime(t.Seconds);
    a.push_back(f.Seconds);
    b.push_back(t.Seconds);
    aCpu.push_back(f.CpuSeconds);
    bCpu.push_back(t.CpuSeconds);
    aUser.push_back(f.UserSeconds);
    aSystem.push_back(f.SystemSeconds);
    bUser.push_back(t.UserSeconds);
    bSystem.push_back(t.SystemSeconds);
    peak = std::max(peak, t.PeakBytes);
  }
  Report(state, path, peak);
  state.counters[std::string(firstName) + "_ms"] = Median(a) * 1e3;
  state.counters[std::string(secondName) + "_ms"] = Median(b) * 1e3;
  state.counters["ratio"] = Median(b) / Median(a);
  state.counters["cpu_ratio"] = Median(bCpu) / Median(aCpu);
  // System time is the kernel's copying from the page cache, for both.
  state.counters[std::string(firstName) + "_user_ms"] = Median(aUser) * 1e3;
  state.counters[std::string(firstName) + "_sys_ms"] = Median(aSystem) * 1e3;
  state.counters[std::string(secondName) + "_user_ms"] = Median(bUser) * 1e3;
  state.counters[std::string(secondName) + "_sys_ms"] = Median(bSystem) * 1e3;
}

// The timkit to time: this build's, or another build's for a before and after.
std::string TimkitProgram() {
  const char* other = std::getenv("MORVIK_BENCH_TIMKIT");
  return other ? other : TIMKIT_PATH;
}

// Both inputs, 15 turns of each program.
void BesideArgs(benchmark::internal::Benchmark* b) {
  b->ArgName("plain")->Arg(0)->Arg(1)->Iterations(15)->UseManualTime()->Unit(benchmark::kMillisecond);
}

// The real `timkit scan FILE > /dev/null` beside `cat FILE > /dev/null`.
void BM_TimkitScanBesideCat(benchmark::State& state) {
  const std::string& path = PathOf(static_cast<int>(state.range(0)));
  const std::string program = TimkitProgram();
  RunCat(path);  // into the page cache
  TakeTurns(
      state, path, "cat", [&] { return RunCat(path); }, "timkit",
      [&] { return RunProgram({program, "scan", path}); });
}
BENCHMARK(BM_TimkitScanBesideCat)->Apply(BesideArgs);

// `timkit vram FILE -o OUT.png > /dev/null` beside `timkit scan FILE >
// /dev/null`: the frame buffer of a whole disc, its hits read again,
// drawn and written as PNG, against the scan that finds them.
void BM_TimkitVramBesideScan(benchmark::State& state) {
  const std::string& path = PathOf(static_cast<int>(state.range(0)));
  const std::string program = TimkitProgram();
  const std::string out = Inputs().Folder + "/vram.png";
  RunCat(path);  // into the page cache
  TakeTurns(
      state, path, "scan", [&] { return RunProgram({program, "scan", path}); }, "vram",
      [&] { return RunProgram({program, "vram", path, "-o", out}); });
  std::filesystem::remove(out);
}
BENCHMARK(BM_TimkitVramBesideScan)->Apply(BesideArgs);
#endif

}  // namespace

// Arg 0: the raw disc image; 1: the plain file.
BENCHMARK(BM_Cat)->ArgName("plain")->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanLibrary)->ArgName("plain")->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
