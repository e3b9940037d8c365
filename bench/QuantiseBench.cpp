// timkit's quantiser beside the pngquant program, side by side in one run,
// on game-like 15- and 24-bit pictures quantised to 16 and 256 colours:
// test cards (flat bars, 5-bit ramps, colour fields), shaded textures with
// grain (bench/Textures.h), a smooth 24-bit gradient and a large
// photograph-like texture.
//
// Quality: the mean squared error over R, G and B of what each result shows
// against the picture, after each result's palette is rounded to the 15
// bits the console has (pngquant's 8-bit palette to the nearest 5-bit
// levels; timkit's is already on them).
// Time: `timkit import --mode 4|8 IN.png OUT.tim` beside
// `pngquant --nofs --quality 0-100 N IN.png`, each a whole program from
// PNG file to output file, one of each an iteration, taking turns at going
// first. The library call (encode::ImportNew) alone is timed as well.
// A table of the ratios (timkit / pngquant) ends the run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/ChildRuns.h"
#include "bench/GameData.h"
#include "bench/MedianReporter.h"
#include "bench/Textures.h"
#include "decode/TimPicture.h"
#include "encode/Colours.h"
#include "encode/Import.h"
#include "image/Png.h"
#include "rtl/Endian.h"
#include "rtl/ToolFiles.h"
#include "tools/timgen/TimGen.h"

namespace {

struct TPicture {
  const char* Name;
  decode::TRgbaImage Rgba;
  std::string Png;  // the picture as a file
};

decode::TRgbaImage RgbaOf(const timgen::TTimImage& tim) {
  const std::vector<std::uint8_t> bytes = timgen::EncodeTim(tim);
  const decode::TTimReadResult read = decode::ReadTimPicture({bytes.data(), bytes.size()});
  return decode::ConvertToRgba(read.Picture, 0, decode::TAlphaRule::None);
}

timgen::TTimImage Card(int mode) {
  timgen::TCardOptions card;
  card.Mode = mode;
  card.Width = 320;
  card.Height = 240;
  return timgen::MakeTestCard(card);
}

timgen::TTimImage Texture(int mode, int width, int height, std::uint64_t seed) {
  return bench::MakeTexture({mode, width, height, seed});
}

// A sky: two colour ramps crossing, at 8 bits a channel.
decode::TRgbaImage Gradient(unsigned width, unsigned height) {
  decode::TRgbaImage image;
  image.Width = width, image.Height = height;
  for (unsigned y = 0; y < height; ++y)
    for (unsigned x = 0; x < width; ++x) {
      const double u = double(x) / (width - 1), v = double(y) / (height - 1);
      image.Pixels.insert(image.Pixels.end(), {static_cast<std::uint8_t>(40 + 200 * v * (1 - u) + 15 * u),
                                               static_cast<std::uint8_t>(90 + 120 * v + 40 * u * v),
                                               static_cast<std::uint8_t>(230 - 150 * v * u), 255});
    }
  return image;
}

struct TInputs {
  std::string Folder;
  std::vector<TPicture> Pictures;
  TInputs() {
    Folder = bench::TemporaryFolder("quantise");
    Pictures.push_back({"card15", RgbaOf(Card(2)), ""});
    Pictures.push_back({"card24", RgbaOf(Card(3)), ""});
    Pictures.push_back({"texture15", RgbaOf(Texture(2, 320, 240, 3)), ""});
    Pictures.push_back({"texture24", RgbaOf(Texture(3, 320, 240, 4)), ""});
    Pictures.push_back({"gradient24", Gradient(320, 240), ""});
    Pictures.push_back({"photo24", RgbaOf(Texture(3, 640, 480, 5)), ""});
    for (TPicture& p : Pictures) {
      p.Png = Folder + "/" + p.Name + ".png";
      rtl::WriteWholeFile(p.Png, image::EncodePng(p.Rgba, image::TPngContent::DirectColour));
    }
  }
  ~TInputs() {
    std::error_code ec;
    std::filesystem::remove_all(Folder, ec);
  }
};

const TInputs& Inputs() {
  static TInputs inputs;
  return inputs;
}

double SquaredError(const decode::TRgbaImage& picture, const std::vector<std::uint32_t>& shown) {
  double sum = 0;
  for (std::size_t i = 0; i < shown.size(); ++i)
    for (int k = 0; k < 3; ++k) {
      const double d = double((shown[i] >> (8 * k)) & 0xFF) - picture.Pixels[4 * i + k];
      sum += d * d;
    }
  return sum / (3.0 * shown.size());
}

std::vector<std::uint8_t> ReadFile(const std::string& path) { return rtl::ReadWholeFile(path, std::size_t{1} << 28); }

// pngquant's result as the console would show it: each palette entry
// rounded to 15 bits.
double PngquantError(const decode::TRgbaImage& picture, const std::string& out) {
  const std::vector<std::uint8_t> bytes = ReadFile(out);
  const image::TPngPicture png = image::DecodePng(bytes.data(), bytes.size());
  std::vector<std::uint32_t> shown;
  for (std::size_t i = 0; i < png.Rgba.Pixels.size() / 4; ++i) {
    const std::uint32_t c = png.Indexed ? png.Palette[png.Indices[i]] : rtl::LoadLong(&png.Rgba.Pixels[4 * i]);
    shown.push_back(decode::ConvertColour(encode::RoundedColour(c), decode::TAlphaRule::None));
  }
  return SquaredError(picture, shown);
}

double TimkitError(const decode::TRgbaImage& picture, const std::string& out) {
  const std::vector<std::uint8_t> bytes = ReadFile(out);
  const decode::TTimReadResult read = decode::ReadTimPicture({bytes.data(), bytes.size()});
  const decode::TRgbaImage shown = decode::ConvertToRgba(read.Picture, 0, decode::TAlphaRule::None);
  std::vector<std::uint32_t> longs(shown.Pixels.size() / 4);
  for (std::size_t i = 0; i < longs.size(); ++i) longs[i] = rtl::LoadLong(&shown.Pixels[4 * i]);
  return SquaredError(picture, longs);
}

struct TResult {
  std::string Picture;
  double PngquantMse = 0, TimkitMse = 0;
  double PngquantMs = 0, TimkitMs = 0, PngquantCpuMs = 0, TimkitCpuMs = 0;
};
// By the benchmarks' arguments, "picture/colours".
std::map<std::string, TResult>& Results() {
  static std::map<std::string, TResult> results;
  return results;
}

void BM_BesidePngquant(benchmark::State& state) {
  const TPicture& picture = Inputs().Pictures[static_cast<std::size_t>(state.range(0))];
  const int colours = static_cast<int>(state.range(1));
  const std::string folder = Inputs().Folder;
  const std::string ours = folder + "/" + picture.Name + "-" + std::to_string(colours) + ".tim";
  const std::string theirs = folder + "/" + picture.Name + "-" + std::to_string(colours) + "-pngquant.png";
  const std::vector<std::string> timkit = {TIMKIT_PATH, "import", "--mode", colours == 16 ? "4" : "8", picture.Png, ours};
  const std::vector<std::string> pngquant = {PNGQUANT_PATH, "--nofs", "--quality", "0-100", "--force", "--output",
                                             theirs, std::to_string(colours), picture.Png};
  std::vector<double> t, p, tc, pc;
  bool timkitFirst = false;
  for (auto _ : state) {
    bench::TRun a, b;
    if (timkitFirst) a = bench::RunProgram(timkit);
    b = bench::RunProgram(pngquant);
    if (!timkitFirst) a = bench::RunProgram(timkit);
    timkitFirst = !timkitFirst;
    state.SetIterationTime(a.Seconds);
    t.push_back(a.Seconds), p.push_back(b.Seconds), tc.push_back(a.CpuSeconds), pc.push_back(b.CpuSeconds);
  }
  TResult& r = Results()[std::to_string(state.range(0)) + "/" + std::to_string(colours)];
  r.Picture = picture.Name;
  r.PngquantMse = PngquantError(picture.Rgba, theirs);
  r.TimkitMse = TimkitError(picture.Rgba, ours);
  r.TimkitMs = bench::Median(t) * 1e3, r.PngquantMs = bench::Median(p) * 1e3;
  r.TimkitCpuMs = bench::Median(tc) * 1e3, r.PngquantCpuMs = bench::Median(pc) * 1e3;
  state.counters["mse_timkit"] = r.TimkitMse;
  state.counters["mse_pngquant"] = r.PngquantMse;
  state.counters["mse_ratio"] = r.PngquantMse > 0 ? r.TimkitMse / r.PngquantMse : 0;
  state.counters["timkit_ms"] = r.TimkitMs;
  state.counters["pngquant_ms"] = r.PngquantMs;
  state.counters["time_ratio"] = r.TimkitMs / r.PngquantMs;
  state.counters["cpu_ratio"] = r.TimkitCpuMs / r.PngquantCpuMs;
  state.SetLabel(std::string(picture.Name) + " " + std::to_string(colours));
}

// The quantiser through the library, as the GIMP plug-in will call it.
void BM_ImportNewLibrary(benchmark::State& state) {
  const TPicture& picture = Inputs().Pictures[static_cast<std::size_t>(state.range(0))];
  const int colours = static_cast<int>(state.range(1));
  encode::TPicture input;
  input.Rgba = picture.Rgba;
  encode::TNewOptions options;
  options.Mode = colours == 16 ? 0 : 1;
  for (auto _ : state) benchmark::DoNotOptimize(encode::ImportNew(input, options));
  state.SetLabel(std::string(picture.Name) + " " + std::to_string(colours));
}

void Pictures(benchmark::internal::Benchmark* b) {
  for (int picture = 0; picture < 6; ++picture)
    for (int colours : {16, 256}) b->Args({picture, colours});
}

BENCHMARK(BM_BesidePngquant)->Apply(Pictures)->Iterations(9)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImportNewLibrary)->Apply(Pictures)->UseRealTime()->Unit(benchmark::kMillisecond);

class TRatioReporter : public TMedianReporter {
public:
  void Finalize() override {
    TMedianReporter::Finalize();
    std::printf("\n%-12s %6s %12s %12s %9s %12s %12s %9s %9s %10s\n", "picture", "colours", "MSE pngquant",
                "MSE timkit", "ratio", "pngquant ms", "timkit ms", "ratio", "CPU ratio", "library ms");
    for (const auto& [args, r] : Results()) {
      const int colours = std::stoi(args.substr(args.find('/') + 1));
      std::printf("%-12s %6d %12.2f %12.2f %9.3f %12.1f %12.1f %9.3f %9.3f %10.1f\n", r.Picture.c_str(), colours,
                  r.PngquantMse, r.TimkitMse, r.PngquantMse > 0 ? r.TimkitMse / r.PngquantMse : 0.0, r.PngquantMs,
                  r.TimkitMs, r.TimkitMs / r.PngquantMs, r.TimkitCpuMs / r.PngquantCpuMs,
                  Time("BM_ImportNewLibrary", args));
    }
  }
};

}  // namespace

int main(int argc, char** argv) { return RunBenchmarks<TRatioReporter>(argc, argv); }
