// timkit vram INPUT... -o OUT.png: the console's frame buffer as one
// picture, every TIM found in the inputs drawn where its header puts it,
// with what overlaps and what reaches past the edge listed.
#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <deque>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <utility>

#include "image/BandPng.h"
#include "image/FrameBuffer.h"
#include "image/PictureFiles.h"
#include "image/Png.h"
#include "rtl/Endian.h"
#include "rtl/FileWriter.h"
#include "rtl/HugePages.h"
#include "rtl/Words.h"
#include "scan/ScanInput.h"
#include "tools/timkit/Commands.h"

namespace timkit {

namespace {

struct TOptions : TScanInputs {
  std::string Out;
  bool Json = false;
  unsigned UnitWidth = 0;  // 0: by the finest mode drawn
};

std::string Where(const image::TVramRect& rect) {
  return std::string(image::VramKindName(rect.Kind)) + " at (" + std::to_string(rect.X) + ", " + std::to_string(rect.Y) +
         "), " + std::to_string(rect.W) + " x " + std::to_string(rect.H) + " units";
}

// The summary shown once the PNG is written. Names go in as C strings, as
// they always did: up to a NUL byte a disc's names might hold.
std::string Summary(const TOptions& options, const image::TFrameBuffer& frame, const scan::TScanCounts& counts) {
  std::size_t pictures = 0, cluts = 0;
  for (const image::TVramRect& rect : frame.Rects()) ++(rect.Kind == image::TVramKind::Pixels ? pictures : cluts);
  std::string out = options.Out;
  out += ": " + std::to_string(frame.Width()) + " x " + std::to_string(frame.Height()) + " pixels, " +
         std::to_string(frame.UnitWidth()) + " a unit; " + rtl::CountOf(pictures, "picture", "pictures") + " and " +
         rtl::CountOf(cluts, "CLUT", "CLUTs") + " from " + rtl::CountOf(options.Files.size(), "input", "inputs");
  if (counts.HiddenLow > 0) out += " (and " + std::to_string(counts.HiddenLow) + " of low confidence left out: --all)";
  out += "\n";

  const std::vector<image::TVramRect>& rects = frame.Rects();
  const auto line = [&out](const image::TVramRect& rect) {
    out += "  ";
    out += rect.Name.c_str();
    out += " " + Where(rect);
  };
  bool heading = false;
  for (const image::TVramRect& rect : rects) {
    if (rect.OverlapCount == 0) continue;
    if (!heading) out += "overlaps (the later drawn over the earlier):\n";
    heading = true;
    line(rect);
    out += ": ";
    for (std::size_t i = 0; i < rect.Overlaps.size(); ++i) {
      if (i) out += ", ";
      out += rects[rect.Overlaps[i]].Name.c_str();
      out += std::string(" ") + image::VramKindName(rects[rect.Overlaps[i]].Kind);
    }
    if (rect.OverlapCount > rect.Overlaps.size())
      out += " and " + std::to_string(rect.OverlapCount - rect.Overlaps.size()) + " more (--json lists them all)";
    out += "\n";
  }
  heading = false;
  for (const image::TVramRect& rect : rects) {
    if (!rect.Clipped) continue;
    if (!heading) out += "past the frame buffer, drawn only as far as its edge:\n";
    heading = true;
    line(rect);
    out += "\n";
  }
  return out;
}

// One object a line, each written as it is made: across a whole disc the
// lists of overlaps are most of the output, and a tree of all of them
// would take tens of megabytes.
void PrintJson(const image::TFrameBuffer& frame) {
  const std::vector<image::TVramRect>& rects = frame.Rects();
  std::string out = "[\n";
  for (std::size_t i = 0; i < rects.size(); ++i) {
    const image::TVramRect& rect = rects[i];
    nlohmann::json overlaps = nlohmann::json::array();
    for (std::uint32_t other : rect.Overlaps) overlaps.push_back(rects[other].Name);
    const nlohmann::json block = {{"name", rect.Name},
                                  {"kind", image::VramKindName(rect.Kind)},
                                  {"x", rect.X},
                                  {"y", rect.Y},
                                  {"w", rect.W},
                                  {"h", rect.H},
                                  {"mode", rect.Mode},
                                  {"clipped", rect.Clipped},
                                  {"overlaps", std::move(overlaps)}};
    out += "  " + block.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
           (i + 1 < rects.size() ? ",\n" : "\n");
    if (out.size() > (std::size_t{1} << 16)) {
      std::fwrite(out.data(), 1, out.size(), stdout);
      out.clear();
    }
  }
  out += "]\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
}

// Where a TIM placed lies, to read it again should it show.
struct TPlacedHit {
  const disc::TStream* Stream;
  scan::THit Hit;
};

// The bytes of the TIMs that show, kept until the PNG is written, as its
// rows are drawn from them while they are compressed: up to this many, far
// more than the frame buffer's megabyte that real discs' textures share. A
// TIM past them is drawn at once. They lie one after another in huge pages,
// which only the bytes read into them fault in: a megabyte in 4 kB pages
// took longer to fault in than to read.
constexpr std::size_t KeptBytesBound = std::size_t{64} << 20;
// What is backed ahead: one huge page, twice the frame buffer.
constexpr std::size_t KeptBytesTouched = std::size_t{2} << 20;

// A plain file that reads as a TIM from its first byte, as the user named
// it: its layout, to be drawn whatever the scanner would judge of it (a
// real file may carry anomalies a scan only tolerates at low confidence).
bool ReadsAsTimFile(const disc::TInput& input, decode::TTimPicture& layout) {
  if (input.Kind != disc::TInputKind::Plain || input.Streams.size() != 1) return false;
  const disc::TByteSource& source = *input.Streams[0].Source;
  // Its first word first: a game file is not read tens of megabytes deep
  // to learn it is no TIM.
  std::uint8_t header[decode::TimFileHeaderSize];
  if (source.ReadAt(0, header, sizeof header) < sizeof header || rtl::LoadWord(header) != decode::TimIdentifier)
    return false;
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(std::min<std::uint64_t>(input.Bytes, decode::MaxTimFileBytes)));
  bytes.resize(source.ReadAt(0, bytes.data(), bytes.size()));
  decode::TTimReadResult read = decode::ReadTimLayout({bytes.data(), bytes.size()});
  if (read.Status != decode::TTimStatus::Ok || !scan::IsHit(read.Picture)) return false;
  layout = std::move(read.Picture);
  return true;
}

int RunVram(const TOptions& options) {
  // Every input is opened before any is scanned, so that a wrong name
  // fails at once rather than after a disc's worth of scanning.
  TFailures failures;
  std::vector<disc::TInput> inputs;
  inputs.reserve(options.Files.size());  // hits point into them
  for (const std::string& file : options.Files)
    failures.Run(file, [&] {
      inputs.push_back(disc::OpenInput(file));
      for (const std::string& note : inputs.back().Notes) ReportError(file, note);
    });
  if (failures.Count() > 0) return failures.Status();
  // The TIMs that show are read into these after the scan. Their first
  // huge page, and the frame buffer's, are backed meanwhile: the kernel
  // can take as long to zero a fresh one as to draw the whole picture.
  rtl::THugePages kept(KeptBytesBound);
  image::TFrameBuffer frame;
  std::future<void> backed = std::async(std::launch::async | std::launch::deferred, [&kept, &frame] {
    kept.Touch(KeptBytesTouched);
    frame.Reserve();
  });
  std::deque<TPlacedHit> hits;  // a deque: a disc holds thousands, not moved as they come
  scan::TScanCounts counts;
  for (const disc::TInput& input : inputs) {
    failures.Run(input.Path, [&] {
      // A TIM file is drawn first as the file it is; a scan then adds what
      // follows it in the file (joined TIMs), not the one at its start again.
      const disc::TStream* named = nullptr;
      decode::TTimPicture whole;
      if (ReadsAsTimFile(input, whole)) {
        named = &input.Streams[0];
        scan::TFoundHit found{named, {}, named->HitName(0)};
        found.Hit.Size = whole.FileSize;
        found.Hit.Layout = std::move(whole);
        frame.Place(found.Name, found.Hit.Layout);
        hits.push_back({found.Stream, std::move(found.Hit)});
      }
      const std::uint64_t hiddenBefore = counts.HiddenLow;
      bool any = named != nullptr;
      TScanProgress progress(input);
      scan::ScanInput(
          input, options.All, counts,
          [&](const scan::TFoundHit& found) {
            if (found.Stream == named && found.Hit.Offset == 0) return;
            frame.Place(found.Name, found.Hit.Layout);
            hits.push_back({found.Stream, found.Hit});
            any = true;
          },
          [&progress] { progress.Update(); });
      if (!any) {
        const std::uint64_t hidden = counts.HiddenLow - hiddenBefore;
        throw rtl::EToolError(hidden > 0 ? "no TIM found (" + std::to_string(hidden) +
                                               " of low confidence left out: --all)"
                                         : std::string("no TIM found"));
      }
    });
  }
  if (failures.Count() > 0) return failures.Status();

  // While the TIMs that show are read, the output's temporary is made on
  // one thread, the overlaps are found on another and the PNG's threads
  // start, so that all is ready when the bands begin. (The PNG's threads
  // started before the scan slowed it; a temporary made before it would be
  // left behind by a scan broken off.)
  std::optional<rtl::TOutputFile> out;
  std::future<void> made =
      std::async(std::launch::async | std::launch::deferred, [&out, &options] { out.emplace(options.Out); });
  std::future<void> finished =
      std::async(std::launch::async | std::launch::deferred, [&frame, &options] { frame.Finish(options.Json); });
  image::TRgbPngEncoder encoder;
  // Only the TIMs that show are read again.
  backed.get();
  std::size_t keptBytes = 0;
  std::vector<std::uint8_t> bytes;
  const std::vector<std::size_t> shown = frame.FindShown(options.UnitWidth ? options.UnitWidth : frame.FinestUnitWidth());
  for (std::size_t tim : shown) {
    const TPlacedHit& hit = hits[tim];
    const bool keep = scan::HitReadBound(hit.Hit) <= kept.Size() - keptBytes;
    if (!keep) bytes.resize(scan::HitReadBound(hit.Hit));
    std::uint8_t* const at = keep ? kept.Data() + keptBytes : bytes.data();
    std::size_t size = 0;
    // One that promises more than any reader takes is drawn as far as that.
    const scan::THitRead got = scan::ReadHitBytes(*hit.Stream->Source, hit.Hit, at, size);
    const std::string name = hit.Stream->HitName(hit.Hit.Offset);
    if (got == scan::THitRead::Ended || got == scan::THitRead::Changed)
      throw rtl::EToolError(name, scan::HitReadReason(got, hit.Hit));
    const rtl::TByteView view{at, size};
    decode::TTimReadResult read = decode::ReadTimPicture(view, decode::TPixelCopy::LeftInInput);
    if (read.Status != decode::TTimStatus::Ok) throw rtl::EToolError(name, decode::TimStatusReason(read));
    if (keep) {
      keptBytes += size;
      frame.Keep(tim, std::move(read.Picture), view);  // the view's memory stays until the PNG is written
    } else {
      frame.Draw(tim, read.Picture, view);
    }
  }
  finished.get();
  made.get();
  const std::vector<std::uint8_t> png = encoder.Encode(frame.Width(), frame.Height(), [&frame] { return frame.RowWriter(); });
  encoder.Release();  // its threads end while the file is synced
  const auto write = [&out, &png] {
    out->Write(png.data(), png.size());
    out->Commit();
  };
  if (options.Json) {
    write();
    PrintJson(frame);
    return ExitOk;
  }
  // The summary is made on a thread of its own while the file is written
  // and synced, which waits on the disc; it is shown once the file is in
  // place, and not at all if it cannot be written.
  std::future<std::string> summary = std::async(std::launch::async | std::launch::deferred, Summary,
                                                std::cref(options), std::cref(frame), std::cref(counts));
  write();
  const std::string text = summary.get();
  std::fwrite(text.data(), 1, text.size(), stdout);
  return ExitOk;
}

}  // namespace

TCommandRun SetupVramCommand(CLI::App* app) {
  auto options = std::make_shared<TOptions>();
  app->add_option("INPUT", options->Files, "TIM files, game files or disc images (raw .bin, .cue, ISO 9660, CHD)")
      ->required();
  app->add_option("-o,--output", options->Out, "The PNG to write")->required()->type_name("OUT");
  app->add_flag("--json", options->Json, "List every block drawn as JSON for scripts");
  app->add_flag("--all", options->All, "Also draw low-confidence hits (a tolerated anomaly)");
  app->add_option("--unit-width", options->UnitWidth,
                  "Pixels a 16-bit unit is drawn with, 1 to " + std::to_string(image::MaxUnitWidth) +
                      " (default: 4 where a 4-bit picture is found, else 2 where an 8-bit one is, else 1)")
      ->check(CLI::Range(1u, image::MaxUnitWidth))
      ->type_name("N");

  return [options] {
    image::TFileFormat format;
    if (!image::FileFormatOfName(std::filesystem::path(options->Out).extension().string(), format) ||
        format != image::TFileFormat::Png)
      return UsageError("vram", "OUT must end in .png: " + options->Out);
    return RunVram(*options);
  };
}

}  // namespace timkit
