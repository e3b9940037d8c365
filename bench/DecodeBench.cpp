// BuildBitmap against a plain memcpy of the same output size, so one run
// shows how close each mode gets to the memory bandwidth; and ReadTimFile
// of a full-size 15-bit file.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "decode/Bitmap.h"
#include "decode/TimFile.h"
#include "tools/timgen/TimGen.h"

namespace {

struct TCase {
  int Mode;
  int Width, Height;
};

constexpr TCase Cases[] = {
    {0, 640, 512}, {1, 640, 512}, {2, 640, 512}, {3, 640, 512}, {0, 1024, 512}, {1, 1024, 512},
};
const char* const ModeNames[] = {"4bit", "8bit", "15bit", "24bit"};

// Random pixels and palette: every 15-bit colour is as likely as any other,
// the worst case for the builder's colour lookup. A 640 x 512 24-bit picture
// needs more than PixelStore holds; its last rows are drawn from zeros, as
// in the viewer.
std::unique_ptr<decode::TImageState> RandomPicture(const TCase& c) {
  std::unique_ptr<decode::TImageState> state(new decode::TImageState{});
  std::mt19937 random(12345);
  for (auto& b : state->PixelStore) b = static_cast<std::uint8_t>(random());
  for (auto& colour : state->Clut) colour = static_cast<std::uint16_t>(random());
  timgen::TCardOptions size;
  size.Mode = c.Mode;
  size.Width = c.Width;
  size.Height = 1;
  state->PixelMode = c.Mode;
  state->PW = timgen::MakeTestCard(size).PW;
  state->PH = static_cast<std::uint16_t>(c.Height);
  state->PicWidth = decode::PictureWidth(c.Mode, state->PW);
  state->PicHeight = c.Height;
  return state;
}

void BuildBitmapBench(benchmark::State& bench, const TCase& c) {
  auto picture = RandomPicture(c);
  std::size_t bytes = 0;
  for (auto _ : bench) {
    decode::TDib dib = decode::BuildBitmap(*picture);
    benchmark::DoNotOptimize(dib.Pixels.get());
    bytes = dib.PixelsSize;
  }
  bench.SetBytesProcessed(static_cast<std::int64_t>(bench.iterations() * bytes));
}

void MemcpyBench(benchmark::State& bench, const TCase& c) {
  std::size_t bytes = decode::BuildBitmap(*RandomPicture(c)).PixelsSize;
  std::vector<std::uint8_t> from(bytes, 1), to(bytes);
  for (auto _ : bench) {
    std::memcpy(to.data(), from.data(), bytes);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  bench.SetBytesProcessed(static_cast<std::int64_t>(bench.iterations() * bytes));
}

void ReadTimFileBench(benchmark::State& bench) {
  timgen::TCardOptions card;
  card.Mode = 2;
  card.Width = 640;
  card.Height = 512;
  auto path = std::filesystem::temp_directory_path() / ("morvik_bench_" + std::to_string(getpid()) + ".tim");
  std::vector<std::uint8_t> file = timgen::EncodeTim(timgen::MakeTestCard(card));
  timgen::WriteBytes(path.string(), file);
  std::unique_ptr<decode::TImageState> state(new decode::TImageState{});
  for (auto _ : bench) benchmark::DoNotOptimize(decode::ReadTimFile(path.string(), *state));
  std::filesystem::remove(path);
  bench.SetBytesProcessed(static_cast<std::int64_t>(bench.iterations() * file.size()));
}

}  // namespace

int main(int argc, char** argv) {
  for (const TCase& c : Cases) {
    std::string name = std::string(ModeNames[c.Mode]) + "/" + std::to_string(c.Width) + "x" + std::to_string(c.Height);
    benchmark::RegisterBenchmark(("BuildBitmap/" + name).c_str(), BuildBitmapBench, c);
    benchmark::RegisterBenchmark(("memcpy/" + name).c_str(), MemcpyBench, c);
  }
  benchmark::RegisterBenchmark("ReadTimFile/15bit/640x512", ReadTimFileBench);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
