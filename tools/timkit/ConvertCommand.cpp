// timkit convert IN OUT, and timkit convert --out-dir DIR FILE...: TIM files
// to PNG or BMP with any palette and transparency rule, in batches on every
// core.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>

#include "image/PaletteFiles.h"
#include "image/PictureFiles.h"
#include "decode/TimPicture.h"
#include "tools/timkit/Commands.h"
#include "tools/timkit/Pool.h"
#include "rtl/Words.h"

namespace timkit {

namespace {

// Filled by the parser and read by the run; once conversion starts nothing changes it, so the
// worker threads can share it.
struct TOptions {
  std::vector<std::string> Paths;  // IN OUT, or with --out-dir every input
  std::string OutDir;
  unsigned Clut = 0;
  decode::TAlphaRule Alpha = decode::TAlphaRule::None;
  bool Indexed = false;
  bool AllCluts = false;
  std::string Format = "png";
  // 0 when --jobs is not given, which the help describes as every core.
  unsigned Jobs = 0;
};

// The format is passed separately because it comes from OUT's extension for a single file but from
// --format for a batch.
image::TPictureChoice ChoiceOf(const TOptions& options, image::TFileFormat format) {
  image::TPictureChoice choice;
  choice.Format = format;
  choice.Clut = options.Clut;
  choice.AllCluts = options.AllCluts;
  choice.Alpha = options.Alpha;
  choice.Indexed = options.Indexed;
  return choice;
}

// A palette bank has no picture to convert; what is written instead is said.
void SaySwatches(const std::string& in, const decode::TTimPicture& picture, const std::string& out) {
  if (image::IsPaletteBank(picture))
    std::printf("%s holds no picture, only %u palettes: %s shows them as swatches\n", in.c_str(),
                picture.PaletteCount(), out.c_str());
}

// Relies on the run below having checked that there are exactly two paths and that OUT's extension
// is a known format.
int ConvertOne(const TOptions& options) {
  const std::string& in = options.Paths[0];
  const std::string& out = options.Paths[1];
  image::TFileFormat format;
  image::FileFormatOfName(std::filesystem::path(out).extension().string(), format);
  TFailures failures;
  bool cut = false;
  failures.Run(in, [&] {
    const decode::TTimPicture picture = ReadTimPictureFile(in);
    image::TPictureChoice choice = ChoiceOf(options, format);
    // OUT names one file, so the palettes must not be spread over several; the front element is
    // the one written.
    choice.AllCluts = false;
    rtl::WriteWholeFile(out, image::EncodePictureFiles(picture, choice).front().Bytes);
    SaySwatches(in, picture, out);
    // Comes after the write: a cut picture is still saved with its missing part as 0, but the
    // command ends with ExitFailed so that scripts notice.
    cut = WarnIfCut(in, picture);
  });
  return cut ? ExitFailed : failures.Status();
}

// Converts each input on its own, so one bad file doesn't stop the rest. Failing to create the
// folder is different: that error is thrown out of here before any input is read.
int ConvertBatch(const TOptions& options) {
  image::TFileFormat format;
  image::FileFormatOfName(options.Format, format);
  const image::TPictureChoice choice = ChoiceOf(options, format);
  std::error_code ec;
  std::filesystem::create_directories(options.OutDir, ec);
  if (ec) throw rtl::EToolError(options.OutDir, ec.message(), ec.value());

  // Two inputs of one name would write the same outputs: the later ones fail
  // rather than overwrite the first one's.
  const std::vector<std::string>& inputs = options.Paths;
  // Indexed like inputs. For a/X.tim and b/X.tim both stems are X, and the second one's clash is
  // "a/X.tim"; an empty clash means the input may be converted. Everything is settled before the
  // threads start, so which input wins depends on the order given and not on timing.
  std::vector<std::string> stems(inputs.size()), clash(inputs.size());
  std::map<std::string, std::size_t> firstOfStem;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    stems[i] = std::filesystem::path(inputs[i]).stem().string();
    // emplace leaves an existing entry alone, so a third input with the same stem is also reported
    // against the first.
    auto [at, fresh] = firstOfStem.emplace(stems[i], i);
    if (!fresh) clash[i] = inputs[at->second];
  }

  for (const std::string& in : inputs) rtl::NoteInput(in);  // an output of one must not land on a later one
  TFailures failures;
  // Atomic because the workers add to them at the same time.
  std::atomic<std::size_t> written{0}, cut{0};
  TBatchProgress progress(inputs.size());
  ForEachParallel(inputs.size(), options.Jobs, [&](std::size_t i) {
    const std::string& in = inputs[i];
    failures.Run(in, [&] {
      // Thrown inside Run so that it counts as a failure of this input. The error carries no path
      // of its own, so the report names in.
      if (!clash[i].empty()) throw rtl::EToolError("same output name as " + clash[i] + "; not converted");
      const decode::TTimPicture picture = ReadTimPictureFile(in);
      for (const image::TPictureFile& file : image::EncodePictureFiles(picture, choice)) {
        // The suffix follows the stem directly and brings the extension, and it keeps the files of
        // one input apart when --all-cluts writes several.
        const std::filesystem::path out = std::filesystem::path(options.OutDir) / (stems[i] + file.Suffix);
        rtl::WriteWholeFile(out.string(), file.Bytes);
        ++written;
        SaySwatches(in, picture, out.string());
      }
      // Counted apart from failures, since the images were written. If a write above throws, this
      // line is skipped and the input counts as failed only.
      if (WarnIfCut(in, picture)) ++cut;
    });
    // Outside Run, so failed inputs advance the progress too and the count can reach the total.
    progress.Step(in);
  });

  // Cut inputs count as converted. Of 5 inputs with one clash, one cut short and one image each,
  // the line reads "converted 4 of 5 files, 4 images written; 1 cut short; 1 failed", and either
  // of the two gives ExitFailed.
  const std::size_t bad = failures.Count();
  std::cout << "converted " << inputs.size() - bad << " of " << rtl::CountOf(inputs.size(), "file", "files") << ", "
            << rtl::CountOf(written.load(), "image", "images") << " written";
  if (cut > 0) std::cout << "; " << cut.load() << " cut short";
  if (bad > 0) std::cout << "; " << bad << " failed";
  std::cout << "\n";
  return bad > 0 || cut > 0 ? ExitFailed : ExitOk;
}

}  // namespace

TCommandRun SetupConvertCommand(CLI::App* app) {
  // The parser keeps references to these fields, and the returned run holds the shared pointer.
  // The caller must therefore keep the run until parsing is over, or the parser would write into
  // freed memory.
  auto options = std::make_shared<TOptions>();
  app->add_option("PATHS", options->Paths, "IN OUT, or with --out-dir the TIM files to convert")->required();
  CLI::Option* outDir =
      app->add_option("--out-dir", options->OutDir, "Write one output per input into DIR, named after the input")
          ->type_name("DIR");
  app->add_option("--clut", options->Clut, "Palette (CLUT row) for 4- and 8-bit pictures, from 0")
      ->capture_default_str()
      ->type_name("N");
  AddAlphaOption(*app, options->Alpha,
                 "Transparency: none (opaque, as the viewer shows), black (colour 0 transparent, as the console "
                 "draws), stp (also colours with bit 15 set half transparent)");
  app->add_flag("--indexed", options->Indexed,
                "Keep the indices and palette of 4- and 8-bit pictures (PNG only; other modes are written as RGBA)");
  // needs(outDir) makes the parser itself refuse this option without --out-dir; --format and
  // --jobs below do the same.
  app->add_flag("--all-cluts", options->AllCluts, "With --out-dir: one file per palette, NAME.clutN.png")->needs(outDir);
  app->add_option("--format", options->Format, "With --out-dir: png or bmp")
      ->check(CLI::IsMember({"png", "bmp"}))
      ->capture_default_str()
      ->needs(outDir);
  app->add_option("--jobs", options->Jobs, "With --out-dir: files converted at once (default: every core)")
      ->type_name("N")
      ->needs(outDir);

  // These checks depend on several options together, so they wait until parsing is done. They come
  // before any file is read or written, so a refused command leaves nothing behind.
  return [options] {
    image::TFileFormat format = image::TFileFormat::Png;
    if (options->OutDir.empty()) {
      if (options->Paths.size() != 2)
        return UsageError("convert", "convert takes IN and OUT, or --out-dir DIR FILE...");
      // Also fills format, which the BMP checks below need for both forms of the command.
      if (!image::FileFormatOfName(std::filesystem::path(options->Paths[1]).extension().string(), format))
        return UsageError("convert", "OUT must end in .png or .bmp: " + options->Paths[1]);
    } else {
      // The parser has already limited the name to png or bmp.
      image::FileFormatOfName(options->Format, format);
    }
    if (format == image::TFileFormat::Bmp && options->Alpha != decode::TAlphaRule::None)
      return UsageError("convert", "BMP has no transparency: --alpha with BMP output takes only none");
    if (format == image::TFileFormat::Bmp && options->Indexed)
      return UsageError("convert", "--indexed writes PNG only");
    return options->OutDir.empty() ? ConvertOne(*options) : ConvertBatch(*options);
  };
}

}  // namespace timkit
