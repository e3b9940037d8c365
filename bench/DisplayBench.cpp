// One step of the viewer against its floor, in the same binary on the
// offscreen platform: LoadCurrentFile of a 640 x 512 24-bit file, from the
// file to the image area painted into a surface, next to the least any viewer
// must do for it (read the file, BuildBitmap, one conversion to the display
// format, one paint). Prints the ratio of the two at the end.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QWidget>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "bench/MedianReporter.h"
#include "decode/Bitmap.h"
#include "decode/TimFile.h"
#include "tools/timgen/TimGen.h"
#include "ui/Unit1.h"
#include "vcl/QtInternal.h"

namespace {

constexpr int Width = 640, Height = 512;
const char* const StepName = "LoadCurrentFile/24bit/640x512";
const char* const FloorName = "Floor/24bit/640x512";

std::string CardPath;

long MinorFaults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// Page faults per run: a fresh allocation of a picture's size is paid for
// again in faults each time the allocator hands back memory it had returned
// to the system.
void CountFaults(benchmark::State& state, long before) {
  state.counters["faults"] =
      benchmark::Counter(static_cast<double>(MinorFaults() - before), benchmark::Counter::kAvgIterations);
}

QImage Surface() {
  QImage surface(Width, Height, QImage::Format_RGB32);
  surface.fill(Qt::black);
  return surface;
}

void LoadCurrentFileBench(benchmark::State& state) {
  QImage surface = Surface();
  QWidget* area = vcl::NativeWidget(*Form1->Image1);
  const long faults = MinorFaults();
  for (auto _ : state) {
    Form1->LoadCurrentFile();
    area->render(&surface);
    benchmark::DoNotOptimize(surface.constBits());
  }
  CountFaults(state, faults);
  if (surface != vcl::NativeImage(*Form1->Image1->Picture()->Bitmap()))
    state.SkipWithError("the area did not paint the picture");
}

// The picture shown is kept until the next one is, as a viewer keeps it.
void FloorBench(benchmark::State& state) {
  QImage surface = Surface();
  QImage shown;
  const long faults = MinorFaults();
  for (auto _ : state) {
    decode::ReadTimFile(CardPath);
    decode::TDib dib = decode::BuildBitmap();
    vcl::HBITMAP display = vcl::CreateDIBitmap(nullptr, dib.Header.get(), vcl::CBM_INIT, dib.Pixels.get(),
                                               dib.Header.get(), vcl::DIB_RGB_COLORS);
    shown = std::move(display->Image);
    vcl::DeleteObject(display);
    {
      QPainter painter(&surface);
      painter.drawImage(0, 0, shown);
    }
    benchmark::DoNotOptimize(surface.constBits());
  }
  CountFaults(state, faults);
  if (surface != shown) state.SkipWithError("the picture was not painted");
}

// Then LoadCurrentFile / floor.
class TRatioReporter : public TMedianReporter {
public:
  void Finalize() override {
    ConsoleReporter::Finalize();
    const double step = Time(StepName), floor = Time(FloorName);
    if (step > 0 && floor > 0) std::printf("LoadCurrentFile / floor: %.2f x\n", step / floor);
  }
};

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  timgen::TCardOptions card;
  card.Mode = 3;
  card.Width = Width;
  card.Height = Height;
  CardPath = (std::filesystem::temp_directory_path() / ("morvik_display_bench_" + std::to_string(getpid()) + ".tim")).string();
  timgen::WriteBytes(CardPath, timgen::EncodeTim(timgen::MakeTestCard(card)));

  // The viewer as it starts with the file on its command line, shown.
  char* args[] = {argv[0], CardPath.data(), nullptr};
  vcl::Application.Initialize(2, args);
  vcl::Application.SetTitle("MORVIK");
  vcl::Application.CreateForm(Form1);
  Form1->Show();
  QApplication::processEvents();

  benchmark::RegisterBenchmark(StepName, LoadCurrentFileBench)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark(FloorName, FloorBench)->Unit(benchmark::kMicrosecond);
  TRatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  delete Form1;
  std::filesystem::remove(CardPath);
  return 0;
}
