// `timkit replace` of one TIM in a 700 MB raw disc image beside `cat` of the
// whole image, both from the page cache. The image is an ISO 9660 image of
// four large packs and one small texture file, made by genisoimage and
// wrapped into Mode 2 Form 1 sectors with their codes. Each round runs cat,
// then replace (two TIMs taking turns, so every run writes), then replace
// again under strace to time its fsync calls, which go to the disc and not
// the page cache and are reported apart, and `timkit --help`, the cost of
// starting the program at all. The counters give the medians and the ratio
// of replace without its fsyncs (and without its start) to cat. The image is made at
// start-up in a temporary folder, or once in MORVIK_BENCH_DIR and kept.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/ChildRuns.h"
#include "bench/GameData.h"
#include "disc/Disc.h"
#include "disc/Patch.h"
#include "scan/Scanner.h"
#include "tests/support/DiscImages.h"
#include "tools/timgen/TimGen.h"

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t PackBytes = 170ull * 1000 * 1000;
constexpr const char* Name = "DATA/TEX.BIN@0x800";

void WriteNoise(const std::string& path, std::uint64_t size, std::uint64_t seed) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<std::uint8_t> chunk(1 << 20);
  std::uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
  for (std::uint64_t written = 0; written < size; written += chunk.size()) {
    for (std::size_t i = 0; i < chunk.size(); i += 8) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      std::memcpy(&chunk[i], &state, 8);
    }
    out.write(reinterpret_cast<const char*>(chunk.data()),
              static_cast<std::streamsize>(std::min<std::uint64_t>(chunk.size(), size - written)));
  }
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::vector<std::uint8_t> Texture(std::uint8_t paint) {
  timgen::TCardOptions options;
  options.Mode = 1;
  options.Width = 128;
  options.Height = 96;
  timgen::TTimImage image = timgen::MakeTestCard(options);
  for (std::size_t i = 0; i < image.Pixels.size(); i += 101) image.Pixels[i] = paint;
  return timgen::EncodeTim(image);
}

struct TInputs {
  std::string Folder, Image;
  bool Keep = false;
  TInputs() {
    Folder = bench::InputFolder("replace", Keep);
    Image = Folder + "/replace-disc.bin";
    if (!fs::exists(Image)) {
      const std::string src = Folder + "/replace-src";
      fs::create_directories(src + "/DATA");
      for (int i = 0; i < 4; ++i) WriteNoise(src + "/DATA/PACK" + std::to_string(i) + ".BIN", PackBytes, 20 + i);
      std::vector<std::uint8_t> tex(64 * 1024, 0);
      const std::vector<std::uint8_t> tim = Texture(0);
      std::copy(tim.begin(), tim.end(), tex.begin() + 0x800);
      timgen::WriteBytes(src + "/DATA/TEX.BIN", tex);
      discimages::MakeIso(src, Folder + "/replace-disc.iso");
      fs::remove_all(src);
      discimages::WrapIsoFile(Folder + "/replace-disc.iso", Image + ".part");
      fs::rename(Image + ".part", Image);
      fs::remove(Folder + "/replace-disc.iso");
    }
    timgen::WriteBytes(Folder + "/a.tim", Texture(0x11));
    timgen::WriteBytes(Folder + "/b.tim", Texture(0x22));
  }
  ~TInputs() {
    if (!Keep) fs::remove_all(Folder);
  }
};

const TInputs& Inputs() {
  static TInputs inputs;
  return inputs;
}

void RemoveUndoFiles() {
  for (const auto& entry : fs::directory_iterator(Inputs().Folder))
    if (entry.path().filename().string().rfind("replace-disc.bin.undo", 0) == 0) fs::remove(entry.path());
}

// Seconds spent in fsync, from strace -T's lines ("fsync(3) = 0 <0.001234>").
double FsyncSeconds(const std::string& log) {
  std::ifstream in(log);
  const std::regex spent("<([0-9.]+)>\\s*$");
  double total = 0;
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (line.find("fsync(") != std::string::npos && std::regex_search(line, m, spent)) total += std::stod(m[1]);
  }
  return total;
}

void BM_ReplaceBesideCat(benchmark::State& state) {
  const TInputs& in = Inputs();
  bench::RunProgram({"cat", in.Image});  // into the page cache
  std::vector<double> cat, replace, fsyncs, start;
  int turn = 0;
  for (auto _ : state) {
    cat.push_back(bench::RunProgram({"cat", in.Image}).Seconds);
    start.push_back(bench::RunProgram({TIMKIT_PATH, "--help"}).Seconds);
    const std::string fresh = in.Folder + (turn++ % 2 ? "/b.tim" : "/a.tim");
    replace.push_back(bench::RunProgram({TIMKIT_PATH, "replace", in.Image, Name, fresh}).Seconds);
    RemoveUndoFiles();
    const std::string again = in.Folder + (turn++ % 2 ? "/b.tim" : "/a.tim");
    const std::string log = in.Folder + "/fsync.log";
    bench::RunProgram({"strace", "-f", "-T", "-e", "trace=fsync", "-o", log, TIMKIT_PATH, "replace", in.Image, Name, again});
    fsyncs.push_back(FsyncSeconds(log));
    RemoveUndoFiles();
  }
  const double c = bench::Median(cat), r = bench::Median(replace), f = bench::Median(fsyncs), s = bench::Median(start);
  state.counters["cat_ms"] = c * 1e3;
  state.counters["replace_ms"] = r * 1e3;
  state.counters["fsync_ms"] = f * 1e3;
  state.counters["start_ms"] = s * 1e3;  // the program started and ended, doing nothing
  state.counters["without_fsync_vs_cat"] = (r - f) / c;
  state.counters["work_vs_cat"] = (r - f - s) / c;
}

// The same work in this process, without its fsyncs: the image opened and
// its file system read, the TIM at the name judged, its bytes mapped to
// sectors, the old ones saved, the new ones written with their codes, and
// the result judged again. Beside cat of the image.
double PatchOnce(const std::string& image, const std::vector<std::uint8_t>& fresh) {
  const auto start = std::chrono::steady_clock::now();
  const auto judge = [&](const std::string& path, scan::THit& hit) -> const disc::TStream& {
    static disc::TInput input;
    input = disc::OpenInput(path);
    for (const disc::TStream& s : input.Streams)
      if (s.Name == "DATA/TEX.BIN" && scan::JudgeAt(*s.Source, 0x800, hit)) return s;
    throw std::runtime_error("no TIM at the name");
  };
  scan::THit hit;
  const disc::TStream& stream = judge(image, hit);
  const disc::TByteMap map = disc::MapStreamBytes(stream, hit.Offset, fresh.size());
  disc::TPatch patch;
  patch.ImagePath = map.Path;
  patch.SectorSize = map.SectorSize;
  patch.Sync = false;
  for (const disc::TBytePiece& p : map.Pieces) {
    const auto from = fresh.begin() + static_cast<std::ptrdiff_t>(p.Offset - hit.Offset);
    patch.Pieces.push_back({p.FileOffset, std::vector<std::uint8_t>(from, from + static_cast<std::ptrdiff_t>(p.Size))});
  }
  disc::ApplyPatch(patch, {}, [&] {
    scan::THit again;
    const disc::TStream& s = judge(image, again);
    if (scan::ReadHitBytes(*s.Source, again) != fresh) throw rtl::EToolError("not written");
  });
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_PatchInProcessBesideCat(benchmark::State& state) {
  const TInputs& in = Inputs();
  bench::RunProgram({"cat", in.Image});
  const std::vector<std::uint8_t> a = Texture(0x33), b = Texture(0x44);
  std::vector<double> cat, patch;
  int turn = 0;
  for (auto _ : state) {
    cat.push_back(bench::RunProgram({"cat", in.Image}).Seconds);
    patch.push_back(PatchOnce(in.Image, turn++ % 2 ? b : a));
    RemoveUndoFiles();
  }
  const double c = bench::Median(cat), p = bench::Median(patch);
  state.counters["cat_ms"] = c * 1e3;
  state.counters["patch_ms"] = p * 1e3;
  state.counters["patch_vs_cat"] = p / c;
}

}  // namespace

BENCHMARK(BM_PatchInProcessBesideCat)->Iterations(9)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReplaceBesideCat)->Iterations(9)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
