// timkit extract FILE... --out-dir DIR: every TIM picture found inside disc
// images and game files written out, as its exact bytes or as PNG, named by
// where it was found, so that a rerun gives the same names.
#include <CLI/CLI.hpp>

#include <filesystem>
#include <iostream>
#include <map>

#include "tools/timkit/Commands.h"
#include "tools/timkit/ScanInputs.h"

namespace timkit {

namespace {

struct TOptions {
  std::vector<std::string> Files;
  std::string OutDir;
  bool All = false;
  bool Png = false;
  unsigned Clut = 0;
  bool AllCluts = false;
  std::string Alpha = "none";
};

const std::map<std::string, decode::TAlphaRule> AlphaRules = {
    {"none", decode::TAlphaRule::None}, {"black", decode::TAlphaRule::Black}, {"stp", decode::TAlphaRule::Stp}};

// The files one hit becomes: name and bytes.
std::vector<std::pair<std::string, std::vector<std::uint8_t>>> Outputs(const TFoundHit& found,
                                                                       std::vector<std::uint8_t> bytes,
                                                                       const TOptions& options) {
  if (!options.Png) return {{found.Name + ".tim", std::move(bytes)}};
  decode::TTimReadResult read = decode::ReadTimPicture({bytes.data(), bytes.size()});
  if (read.Status != decode::TTimStatus::Ok) throw TFileError("picture too large to convert");
  const decode::TTimPicture& picture = read.Picture;
  const bool paletted = picture.Mode <= 1 && picture.PaletteCount() > 0;
  const decode::TAlphaRule rule = AlphaRules.at(options.Alpha);
  if (options.AllCluts && paletted) {
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> all;
    for (unsigned row = 0; row < picture.PaletteCount(); ++row)
      all.push_back({found.Name + ".clut" + std::to_string(row) + ".png", EncodePng(decode::ConvertToRgba(picture, row, rule), PngContentOf(picture))});
    return all;
  }
  if (paletted && options.Clut >= picture.PaletteCount())
    throw TFileError("no palette " + std::to_string(options.Clut) + ": the picture has " +
                     std::to_string(picture.PaletteCount()));
  return {{found.Name + ".png", EncodePng(decode::ConvertToRgba(picture, options.Clut, rule), PngContentOf(picture))}};
}

}  // namespace

TCommand SetupExtractCommand(CLI::App& timkit) {
  auto options = std::make_shared<TOptions>();
  CLI::App* app = timkit.add_subcommand(
      "extract",
      "Write every TIM picture found in disc images and files into DIR, named by where it was found "
      "(DATA/TEX.BIN@0x800.tim).");
  app->add_option("FILE", options->Files, "Disc images or files to scan")->required();
  app->add_option("--out-dir", options->OutDir, "Folder to write into; nothing is written outside it")
      ->required()
      ->type_name("DIR");
  app->add_flag("--all", options->All, "Also write low-confidence hits");
  CLI::Option* png = app->add_flag("--png", options->Png, "Write PNG instead of the exact TIM bytes");
  CLI::Option* clut = app->add_option("--clut", options->Clut, "With --png: palette for 4- and 8-bit pictures, from 0")
                          ->capture_default_str()
                          ->type_name("N")
                          ->needs(png);
  app->add_flag("--all-cluts", options->AllCluts, "With --png: one file per palette, NAME.clutN.png")
      ->needs(png)
      ->excludes(clut);
  app->add_option("--alpha", options->Alpha, "With --png: none, black or stp (as timkit convert)")
      ->check(CLI::IsMember({"none", "black", "stp"}))
      ->capture_default_str()
      ->type_name("RULE")
      ->needs(png);

  return {app, [options] {
            int status = ExitOk;
            std::error_code ec;
            const std::filesystem::path root(options->OutDir);
            std::filesystem::create_directories(root, ec);
            if (ec) {
              ReportError(options->OutDir, ec.message());
              return ExitFailed;
            }
            // Which input wrote each name this run: a second input with the
            // same name fails rather than overwrite the first one's.
            std::map<std::string, std::string> writtenBy;
            TScanCounts counts;
            std::uint64_t written = 0;
            for (const std::string& file : options->Files) {
              try {
                const scan::TInput input = scan::OpenInput(file);
                for (const std::string& note : input.Notes) ReportError(file, note);
                ScanInput(input, options->All, counts, [&](const TFoundHit& found) {
                  std::string failing = found.Name;
                  try {
                    for (auto& [name, bytes] : Outputs(found, scan::ReadHitBytes(*found.Stream->Source, found.Hit), *options)) {
                      failing = name;
                      // The disc layer cleans every name it reads; this is the last word.
                      if (!scan::StaysInside(name)) throw TFileError("would be written outside " + options->OutDir + "; not written");
                      auto [at, fresh] = writtenBy.emplace(name, file);
                      if (!fresh) throw TFileError("already written from " + at->second + "; not written over");
                      const std::filesystem::path out = root / name;
                      std::filesystem::create_directories(out.parent_path(), ec);
                      if (ec) throw TFileError(ec.message());
                      WriteOutputFile(out.string(), bytes);
                      ++written;
                    }
                  } catch (const TFileError& e) {
                    ReportError(file + ": " + failing, e.what());
                    status = ExitFailed;
                  }
                });
              } catch (const scan::EScanError& e) {
                ReportError(file, e.what());
                status = ExitFailed;
              }
            }
            std::cout << "wrote " << written << " files to " << options->OutDir << " from " << counts.Hits << " hits in "
                      << options->Files.size() << " inputs";
            if (counts.HiddenLow > 0) std::cout << "; " << counts.HiddenLow << " of low confidence left out (--all)";
            std::cout << "\n";
            return status;
          }};
}

}  // namespace timkit
