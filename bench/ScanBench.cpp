// The scanner against reading the same file, side by side: a 700 MB raw
// disc image (an ISO 9660 image of game-like data made by genisoimage,
// wrapped into Mode 2 Form 1 sectors) and a 700 MB plain file, both from the
// page cache. Each is timed as `cat FILE > /dev/null`, as the scanner in a
// child process (its peak memory is the child's), and, when built, as the
// real `timkit scan FILE > /dev/null` (TIMKIT_PATH) taking turns with `cat`,
// with the ratio of their medians. The inputs are made at start-up in a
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

#include "disc/Disc.h"
#include "scan/Scanner.h"
#include "tests/support/DiscImages.h"
#include "tools/timgen/TimGen.h"

namespace {

constexpr std::uint64_t RawImageBytes = 700ull * 1000 * 1000;
constexpr std::uint64_t PlainBytes = 700ull * 1000 * 1000;

// Game-like data, a megabyte at a time: compressed-looking random bytes,
// zero fill, and real pictures of every mode at odd offsets.
void WriteGameData(const std::string& path, std::uint64_t size, std::uint64_t seed) {
  std::vector<std::vector<std::uint8_t>> cards;
  for (int mode = 0; mode < 4; ++mode) {
    timgen::TCardOptions options;
    options.Mode = mode;
    options.Width = 128;
    options.Height = 96;
    cards.push_back(timgen::EncodeTim(timgen::MakeTestCard(options)));
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<std::uint8_t> chunk(1 << 20);
  std::uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
  for (std::uint64_t written = 0, n = 0; written < size; written += chunk.size(), ++n) {
    for (std::size_t i = 0; i < chunk.size(); i += 8) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      std::memcpy(&chunk[i], &state, 8);
    }
    std::fill(chunk.begin() + 600000, chunk.begin() + 800000, 0);
    const std::vector<std::uint8_t>& card = cards[n % cards.size()];
    std::copy(card.begin(), card.end(), chunk.begin() + 1001 + n % 977);
    const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), size - written));
    out.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(count));
  }
  if (!out) throw std::runtime_error("cannot write " + path);
}

struct TInputs {
  std::string Folder, RawImage, Plain;
  bool Keep = false;
  TInputs() {
    const char* kept = std::getenv("MORVIK_BENCH_DIR");
    if (kept) {
      Keep = true;
      Folder = kept;
      std::filesystem::create_directories(Folder);
    } else {
      std::string pattern = std::filesystem::temp_directory_path().string() + "/morvik-scan-bench-XXXXXX";
      if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
      Folder = pattern;
    }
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

struct TRun {
  double Seconds = 0;        // from fork to its end
  double UserSeconds = 0;    // of the child
  double SystemSeconds = 0;  // of the child: for cat, and for a scan's reading, the kernel's copying
  double CpuSeconds = 0;     // user + system
  long PeakBytes = 0;        // resident, of the child (wait4's ru_maxrss)
};

// Runs `child` in a process of its own and measures it.
template <class F>
TRun RunChild(F child) {
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    child();
    _exit(0);
  }
  int status = 0;
  struct rusage usage {};
  wait4(pid, &status, 0, &usage);
  TRun run;
  run.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("child failed");
  run.UserSeconds = static_cast<double>(usage.ru_utime.tv_sec) + static_cast<double>(usage.ru_utime.tv_usec) / 1e6;
  run.SystemSeconds = static_cast<double>(usage.ru_stime.tv_sec) + static_cast<double>(usage.ru_stime.tv_usec) / 1e6;
  run.CpuSeconds = run.UserSeconds + run.SystemSeconds;
  run.PeakBytes = usage.ru_maxrss * 1024;
  return run;
}

// A program with its standard output to /dev/null, as `PROGRAM ARGS > /dev/null`.
TRun RunProgram(std::vector<std::string> words) {
  return RunChild([&] {
    int null = open("/dev/null", O_WRONLY);
    if (null < 0 || dup2(null, STDOUT_FILENO) < 0) _exit(126);
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  });
}

TRun RunCat(const std::string& path) { return RunProgram({"cat", path}); }

void Report(benchmark::State& state, const std::string& path, long peak) {
  const auto bytes = static_cast<std::int64_t>(std::filesystem::file_size(path));
  state.SetBytesProcessed(bytes * static_cast<std::int64_t>(state.iterations()));
  state.counters["peak_MB"] = static_cast<double>(peak) / 1e6;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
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
// The real `timkit scan FILE > /dev/null` beside `cat FILE > /dev/null`,
// one of each an iteration, taking turns at going first, so both see the
// same load; the iteration's time is timkit's. Counters: the medians of
// both, their ratio (wall clock, and processor time, which load on the
// other core disturbs less), the medians of user and system time of each,
// and timkit's largest peak resident memory.
void BM_TimkitScanBesideCat(benchmark::State& state) {
  const std::string& path = PathOf(static_cast<int>(state.range(0)));
  const char* other = std::getenv("MORVIK_BENCH_TIMKIT");  // another build to time, for a before and after
  const std::string program = other ? other : TIMKIT_PATH;
  RunCat(path);  // into the page cache
  std::vector<double> cat, timkit, catCpu, timkitCpu, catUser, catSystem, timkitUser, timkitSystem;
  long peak = 0;
  bool timkitFirst = false;
  for (auto _ : state) {
    TRun c, t;
    if (timkitFirst) t = RunProgram({program, "scan", path});
    c = RunCat(path);
    if (!timkitFirst) t = RunProgram({program, "scan", path});
    timkitFirst = !timkitFirst;
    state.SetIterationTime(t.Seconds);
    cat.push_back(c.Seconds);
    timkit.push_back(t.Seconds);
    catCpu.push_back(c.CpuSeconds);
    timkitCpu.push_back(t.CpuSeconds);
    catUser.push_back(c.UserSeconds);
    catSystem.push_back(c.SystemSeconds);
    timkitUser.push_back(t.UserSeconds);
    timkitSystem.push_back(t.SystemSeconds);
    peak = std::max(peak, t.PeakBytes);
  }
  Report(state, path, peak);
  state.counters["cat_ms"] = Median(cat) * 1e3;
  state.counters["timkit_ms"] = Median(timkit) * 1e3;
  state.counters["ratio"] = Median(timkit) / Median(cat);
  state.counters["cpu_ratio"] = Median(timkitCpu) / Median(catCpu);
  state.counters["cat_user_ms"] = Median(catUser) * 1e3;
  state.counters["cat_sys_ms"] = Median(catSystem) * 1e3;
  state.counters["timkit_user_ms"] = Median(timkitUser) * 1e3;
  state.counters["timkit_sys_ms"] = Median(timkitSystem) * 1e3;
}
BENCHMARK(BM_TimkitScanBesideCat)
    ->ArgName("plain")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(15)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
#endif

}  // namespace

// Arg 0: the raw disc image; 1: the plain file.
BENCHMARK(BM_Cat)->ArgName("plain")->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanLibrary)->ArgName("plain")->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
