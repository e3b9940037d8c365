// timkit convert IN OUT, and timkit convert --out-dir DIR FILE...: TIM files
// to PNG or BMP with any palette and transparency rule, in batches on every
// core.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <iostream>
#include <map>

#include "tools/timkit/Commands.h"

namespace timkit {

namespace {

enum class TFormat { Png, Bmp };

struct TOptions {
  std::vector<std::string> Paths;  // IN OUT, or with --out-dir every input
  std::string OutDir;
  unsigned Clut = 0;
  std::string Alpha = "none";
  bool Indexed = false;
  bool AllCluts = false;
  std::string Format = "png";
  unsigned Jobs = 0;
};

const std::map<std::string, decode::TAlphaRule> AlphaRules = {
    {"none", decode::TAlphaRule::None}, {"black", decode::TAlphaRule::Black}, {"stp", decode::TAlphaRule::Stp}};

int UsageError(const std::string& message) {
  std::cerr << "timkit: " << message << "\nTry 'timkit convert --help' for more information.\n";
  return ExitUsage;
}

bool FormatOfName(std::string extension, TFormat& format) {
  std::transform(extension.begin(), extension.end(), extension.begin(), [](unsigned char c) { return std::tolower(c); });
  if (extension == ".png" || extension == "png") format = TFormat::Png;
  else if (extension == ".bmp" || extension == "bmp") format = TFormat::Bmp;
  else return false;
  return true;
}

const char* ExtensionOf(TFormat format) { return format == TFormat::Png ? ".png" : ".bmp"; }

decode::TTimPicture ReadPicture(const std::string& path) {
  std::vector<std::uint8_t> bytes = ReadInputFile(path);
  decode::TTimReadResult read = decode::ReadTimPicture({bytes.data(), bytes.size()});
  if (read.Status == decode::TTimStatus::NotTim) throw TFileError("not a TIM file");
  if (read.Status == decode::TTimStatus::TooLarge)
    throw TFileError("picture too large: " + std::to_string(read.Picture.Width) + " x " +
                     std::to_string(read.Picture.Height) + " pixels, at most " + std::to_string(decode::MaxPicturePixels));
  return std::move(read.Picture);
}

bool HasPalettes(const decode::TTimPicture& picture) { return picture.Mode <= 1 && picture.PaletteCount() > 0; }

std::vector<std::uint8_t> Encode(const decode::TTimPicture& picture, unsigned clutRow, const TOptions& options,
                                 TFormat format) {
  if (HasPalettes(picture) && clutRow >= picture.PaletteCount())
    throw TFileError("no palette " + std::to_string(clutRow) + ": the file has " +
                     std::to_string(picture.PaletteCount()) + " (0 to " + std::to_string(picture.PaletteCount() - 1) + ")");
  const decode::TAlphaRule rule = AlphaRules.at(options.Alpha);
  if (format == TFormat::Bmp) return EncodeBmp(decode::ConvertToRgba(picture, clutRow, rule));
  if (options.Indexed && picture.Mode <= 1) {
    // Every colour of the row is kept, up to PNG's 256, even where the
    // picture's indices cannot reach them.
    const unsigned reach = picture.Mode == 0 ? 16 : 256;
    const unsigned count = std::max(reach, std::min(256u, static_cast<unsigned>(picture.ClutBlock.W)));
    TIndexedImage image;
    image.Width = picture.Width;
    image.Height = picture.Height;
    image.BitDepth = count <= 16 ? 4 : 8;
    image.Indices = decode::ReadIndices(picture);
    image.Palette = decode::ConvertPalette(picture, clutRow, rule, count);
    return EncodeIndexedPng(image);
  }
  return EncodePng(decode::ConvertToRgba(picture, clutRow, rule), PngContentOf(picture));
}

int ConvertOne(const TOptions& options) {
  const std::string& in = options.Paths[0];
  const std::string& out = options.Paths[1];
  TFormat format;
  FormatOfName(std::filesystem::path(out).extension().string(), format);
  try {
    decode::TTimPicture picture = ReadPicture(in);
    std::vector<std::uint8_t> bytes = Encode(picture, options.Clut, options, format);
    try {
      WriteOutputFile(out, bytes);
    } catch (const TFileError& e) {
      ReportError(out, e.what());
      return ExitFailed;
    }
  } catch (const TFileError& e) {
    ReportError(in, e.what());
    return ExitFailed;
  }
  return ExitOk;
}

bool SameFile(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::error_code ec;
  return std::filesystem::equivalent(a, b, ec);
}

int ConvertBatch(const TOptions& options) {
  TFormat format;
  FormatOfName(options.Format, format);
  std::error_code ec;
  std::filesystem::create_directories(options.OutDir, ec);
  if (ec) {
    ReportError(options.OutDir, ec.message());
    return ExitFailed;
  }

  // Two inputs of one name would write the same outputs: the later ones fail
  // rather than overwrite the first one's.
  const std::vector<std::string>& inputs = options.Paths;
  std::vector<std::string> stems(inputs.size()), clash(inputs.size());
  std::map<std::string, std::size_t> firstOfStem;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    stems[i] = std::filesystem::path(inputs[i]).stem().string();
    auto [at, fresh] = firstOfStem.emplace(stems[i], i);
    if (!fresh) clash[i] = inputs[at->second];
  }

  std::atomic<std::size_t> failed{0}, written{0};
  TProgress progress(inputs.size());
  ForEachParallel(inputs.size(), options.Jobs, [&](std::size_t i) {
    const std::string& in = inputs[i];
    std::string failing = in;
    try {
      if (!clash[i].empty()) throw TFileError("same output name as " + clash[i] + "; not converted");
      decode::TTimPicture picture = ReadPicture(in);
      const bool each = options.AllCluts && HasPalettes(picture);
      const unsigned rows = each ? picture.PaletteCount() : 1;
      for (unsigned row = 0; row < rows; ++row) {
        std::string name = stems[i] + (each ? ".clut" + std::to_string(row) : "") + ExtensionOf(format);
        std::filesystem::path out = std::filesystem::path(options.OutDir) / name;
        if (SameFile(out, in)) throw TFileError("output " + out.string() + " would replace the input; not converted");
        std::vector<std::uint8_t> bytes = Encode(picture, each ? row : options.Clut, options, format);
        failing = out.string();
        WriteOutputFile(out.string(), bytes);
        failing = in;
        ++written;
      }
    } catch (const TFileError& e) {
      ReportError(failing, e.what());
      ++failed;
    } catch (const std::bad_alloc&) {
      ReportError(in, "out of memory");
      ++failed;
    }
    progress.Step(in);
  });

  const std::size_t bad = failed.load();
  std::cout << "converted " << inputs.size() - bad << " of " << inputs.size() << " files, " << written.load()
            << " images written";
  if (bad > 0) std::cout << "; " << bad << " failed";
  std::cout << "\n";
  return bad > 0 ? ExitFailed : ExitOk;
}

}  // namespace

TCommand SetupConvertCommand(CLI::App& timkit) {
  auto options = std::make_shared<TOptions>();
  CLI::App* app = timkit.add_subcommand(
      "convert",
      "Convert a TIM file to PNG or BMP (by OUT's extension), or with --out-dir many files at once on every core.");
  app->add_option("PATHS", options->Paths, "IN OUT, or with --out-dir the TIM files to convert")->required();
  CLI::Option* outDir =
      app->add_option("--out-dir", options->OutDir, "Write one output per input into DIR, named after the input")
          ->type_name("DIR");
  app->add_option("--clut", options->Clut, "Palette (CLUT row) for 4- and 8-bit pictures, from 0")
      ->capture_default_str()
      ->type_name("N");
  app->add_option("--alpha", options->Alpha,
                  "Transparency: none (opaque, as the viewer shows), black (colour 0 transparent, as the console "
                  "draws), stp (also colours with bit 15 set half transparent)")
      ->check(CLI::IsMember({"none", "black", "stp"}))
      ->capture_default_str()
      ->type_name("RULE");
  app->add_flag("--indexed", options->Indexed,
                "Keep the indices and palette of 4- and 8-bit pictures (PNG only; other modes are written as RGBA)");
  app->add_flag("--all-cluts", options->AllCluts, "With --out-dir: one file per palette, NAME.clutN.png")->needs(outDir);
  app->add_option("--format", options->Format, "With --out-dir: png or bmp")
      ->check(CLI::IsMember({"png", "bmp"}))
      ->capture_default_str()
      ->needs(outDir);
  app->add_option("--jobs", options->Jobs, "With --out-dir: files converted at once (default: every core)")
      ->type_name("N")
      ->needs(outDir);

  return {app, [options] {
            TFormat format = TFormat::Png;
            if (options->OutDir.empty()) {
              if (options->Paths.size() != 2) return UsageError("convert takes IN and OUT, or --out-dir DIR FILE...");
              if (!FormatOfName(std::filesystem::path(options->Paths[1]).extension().string(), format))
                return UsageError("OUT must end in .png or .bmp: " + options->Paths[1]);
            } else {
              FormatOfName(options->Format, format);
            }
            if (format == TFormat::Bmp && options->Alpha != "none")
              return UsageError("BMP has no transparency: --alpha with BMP output takes only none");
            if (format == TFormat::Bmp && options->Indexed) return UsageError("--indexed writes PNG only");
            return options->OutDir.empty() ? ConvertOne(*options) : ConvertBatch(*options);
          }};
}

}  // namespace timkit
