// Many textures and patches in a 700 MB raw disc image, beside `cat`: the
// image holds four large packs and a file of 50 TIMs, made by genisoimage
// and wrapped into Mode 2 Form 1 sectors with their codes. From the page
// cache, medians of each:
// - `timkit replace IMAGE --from DIR` of 50 edited textures, and a second
//   run under strace to time its fsyncs apart; beside cat of the image.
// - `timkit patch make` of the image and its edited copy, to a .xdelta and
//   a .ppf; beside cat of both images.
// - `timkit patch apply` of a patch of the 50 textures (.ppf and .xdelta,
//   made by replace --patch), its fsyncs timed apart; beside cat.
// After each run that writes, `replace --undo` (not timed) puts the image
// back. The files are made at start-up in a temporary folder, or once in
// MORVIK_BENCH_DIR and kept.
// Starting a process costs more here than the work of a patch of 50
// textures, so each turn also starts `timkit --version` and `cat /dev/null`,
// and the work beyond start-up is set beside cat's:
// (timkit - fsyncs - timkit --version) / (cat IMAGE - cat /dev/null).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/ChildRuns.h"
#include "bench/DiscBench.h"
#include "tools/timgen/TimGen.h"

namespace {

namespace fs = std::filesystem;

constexpr int Textures = 50;
constexpr std::size_t TextureStride = 0x4000;

std::string NameOf(int i) {
  char name[64];
  std::snprintf(name, sizeof name, "DATA/TEX.BIN@0x%zx", 0x800 + i * TextureStride);
  return name;
}

void Run(const std::vector<std::string>& words) {
  bench::RunSpawned(words);  // throws where it fails
}

struct TInputs : bench::TInputFolder {
  std::string Image, Modified, Edits;
  TInputs() : TInputFolder("patch") {
    Image = Folder + "/patch-disc.bin";
    Modified = Folder + "/patch-edited.bin";
    Edits = Folder + "/edits";
    std::vector<std::uint8_t> tex(0x800 + Textures * TextureStride, 0);
    const std::vector<std::uint8_t> tim = bench::BenchTexture(0);
    for (int i = 0; i < Textures; ++i) std::copy(tim.begin(), tim.end(), tex.begin() + 0x800 + i * TextureStride);
    bench::MakePackedDisc(Image, 40, tex);
    fs::create_directories(Edits + "/DATA");
    for (int i = 0; i < Textures; ++i) timgen::WriteBytes(Edits + "/" + NameOf(i) + ".tim", bench::BenchTexture(0x11));
    RemoveUndoFiles();
    fs::remove(Modified);
    Run({TIMKIT_PATH, "replace", Image, "--from", Edits, "-o", Modified});
    for (const char* patch : {"/edits.ppf", "/edits.xdelta"}) {
      fs::remove(Folder + patch);
      Run({TIMKIT_PATH, "replace", Image, "--from", Edits, "--patch", Folder + patch});
    }
  }
  void RemoveUndoFiles() const {
    for (const auto& entry : fs::directory_iterator(Folder))
      if (entry.path().filename().string().rfind("patch-disc.bin.undo", 0) == 0) fs::remove(entry.path());
  }
  // Puts the image back after a run that wrote into it.
  void PutBack() const {
    Run({TIMKIT_PATH, "replace", "--undo", Image + ".undo"});
    RemoveUndoFiles();
  }
};

const TInputs& Inputs() {
  static TInputs inputs;
  return inputs;
}

// A command that writes into the image, and the same under strace for its
// fsyncs; the image put back after each.
struct TWriteRun {
  double Seconds, FsyncSeconds;
};

TWriteRun TimeWrite(const TInputs& in, const std::vector<std::string>& words) {
  TWriteRun run{};
  run.Seconds = bench::RunSpawned(words).Seconds;
  in.PutBack();
  const std::string log = in.Folder + "/fsync.log";
  // The image keeps its size and is synced with fdatasync; the undo file and the folders with fsync.
  std::vector<std::string> traced = {"strace", "-f", "-T", "-e", "trace=fsync,fdatasync", "-o", log};
  traced.insert(traced.end(), words.begin(), words.end());
  Run(traced);
  run.FsyncSeconds = bench::FsyncSeconds(log);
  in.PutBack();
  return run;
}

// The start-up of timkit and of cat, taken in turn with the runs they are set beside.
struct TStartUps {
  std::vector<double> Timkit, Cat;
  void Take() {
    Timkit.push_back(bench::RunSpawned({TIMKIT_PATH, "--version"}).Seconds);
    Cat.push_back(bench::RunSpawned({"cat", "/dev/null"}).Seconds);
  }
  // The counters of start-up, and of `seconds` of timkit's work beside `cat` seconds of cat's.
  void Report(benchmark::State& state, double seconds, double cat) const {
    const double t = bench::Median(Timkit), c = bench::Median(Cat);
    state.counters["version_ms"] = t * 1e3;
    state.counters["cat_null_ms"] = c * 1e3;
    state.counters["work_vs_cat"] = (seconds - t) / (cat - c);
  }
};

// A command that writes into the image, beside cat of it: `time` its
// median, then the fsyncs' and the ratios.
void WriteBesideCat(benchmark::State& state, const std::vector<std::string>& words, const std::string& time) {
  const TInputs& in = Inputs();
  Run({"cat", in.Image});
  std::vector<double> cat, runs, fsyncs;
  TStartUps startUps;
  for (auto _ : state) {
    cat.push_back(bench::RunSpawned({"cat", in.Image}).Seconds);
    startUps.Take();
    const TWriteRun r = TimeWrite(in, words);
    runs.push_back(r.Seconds);
    fsyncs.push_back(r.FsyncSeconds);
  }
  const double c = bench::Median(cat), r = bench::Median(runs), f = bench::Median(fsyncs);
  state.counters["cat_ms"] = c * 1e3;
  state.counters[time + "_ms"] = r * 1e3;
  state.counters["fsync_ms"] = f * 1e3;
  state.counters[time + "_vs_cat"] = r / c;
  state.counters["without_fsync_vs_cat"] = (r - f) / c;
  startUps.Report(state, r - f, c);
}

void BM_ReplaceFromBesideCat(benchmark::State& state) {
  const TInputs& in = Inputs();
  WriteBesideCat(state, {TIMKIT_PATH, "replace", in.Image, "--from", in.Edits}, "from");
}

void BM_PatchMakeBesideCat(benchmark::State& state) {
  const TInputs& in = Inputs();
  Run({"cat", in.Image, in.Modified});
  std::vector<double> cat, xdelta, ppf;
  TStartUps startUps;
  for (auto _ : state) {
    cat.push_back(bench::RunSpawned({"cat", in.Image, in.Modified}).Seconds);
    startUps.Take();
    xdelta.push_back(bench::RunSpawned({TIMKIT_PATH, "patch", "make", in.Image, in.Modified, in.Folder + "/made.xdelta"})
                         .Seconds);
    ppf.push_back(bench::RunSpawned({TIMKIT_PATH, "patch", "make", in.Image, in.Modified, in.Folder + "/made.ppf"})
                      .Seconds);
  }
  const double c = bench::Median(cat), x = bench::Median(xdelta), p = bench::Median(ppf);
  state.counters["cat_both_ms"] = c * 1e3;
  state.counters["make_xdelta_ms"] = x * 1e3;
  state.counters["make_ppf_ms"] = p * 1e3;
  state.counters["xdelta_vs_cat_both"] = x / c;
  state.counters["ppf_vs_cat_both"] = p / c;
  startUps.Report(state, std::max(x, p), c);
}

void BM_PatchApplyBesideCat(benchmark::State& state) {
  const TInputs& in = Inputs();
  state.SetLabel(state.range(0) ? "xdelta" : "ppf");
  WriteBesideCat(state, {TIMKIT_PATH, "patch", "apply", in.Image, in.Folder + (state.range(0) ? "/edits.xdelta" : "/edits.ppf")},
                 "apply");
}

}  // namespace

BENCHMARK(BM_PatchMakeBesideCat)->Iterations(9)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PatchApplyBesideCat)->Arg(0)->Arg(1)->Iterations(9)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReplaceFromBesideCat)->Iterations(9)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
