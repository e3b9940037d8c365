// timkit extract FILE... --out-dir DIR: every TIM picture found inside disc
// images and game files written out, as its exact bytes or as PNG, named by
// where it was found, so that a rerun gives the same names.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>

#include "tools/timkit/Commands.h"
#include "image/PictureFiles.h"
#include "rtl/Words.h"
#include "scan/ScanInput.h"

namespace timkit {

namespace {

struct TOptions : TScanInputs {
  std::string OutDir;
  unsigned Jobs = 0;
  bool Png = false;
  unsigned Clut = 0;
  bool AllCluts = false;
  decode::TAlphaRule Alpha = decode::TAlphaRule::None;
};

// The files one hit becomes: name and bytes.
std::vector<image::TPictureFile> Outputs(std::vector<std::uint8_t> bytes, const TOptions& options) {
  if (!options.Png) return {{".tim", std::move(bytes)}};
  image::TPictureChoice choice;
  choice.Clut = options.Clut;
  choice.AllCluts = options.AllCluts;
  choice.Alpha = options.Alpha;
  return image::EncodePictureFiles(decode::TakeTimPicture({bytes.data(), bytes.size()}), choice);
}

// The hit's bytes, all of them. A TIM whose headers promise more than the
// largest one read whole, where the stream holds more, would be written
// cut, so it is refused instead.
std::vector<std::uint8_t> WholeHitBytes(const scan::TFoundHit& found) {
  std::vector<std::uint8_t> bytes;
  const scan::THitRead read = scan::ReadHitBytes(*found.Stream->Source, found.Hit, bytes);
  if (read != scan::THitRead::Whole) throw rtl::EToolError(scan::HitReadReason(read, found.Hit) + "; not written");
  return bytes;
}

// The folder each input's pictures go into, ending in '/': none for a
// single input; else the input's file name, and a second input of the same
// name gets NAME.2, so a rerun gives the same names.
std::vector<std::string> InputFolders(const std::vector<std::string>& files) {
  std::vector<std::string> folders(files.size());
  if (files.size() < 2) return folders;
  std::set<std::string> taken;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string name = std::filesystem::path(files[i]).filename().string();
    std::string folder = name;
    for (unsigned n = 2; !taken.insert(folder).second; ++n) folder = name + "." + std::to_string(n);
    folders[i] = folder + "/";
  }
  return folders;
}

}  // namespace

TCommandRun SetupExtractCommand(CLI::App* app) {
  auto options = std::make_shared<TOptions>();
  app->add_option("FILE", options->Files, "Disc images or files to scan")->required();
  app->add_option("--out-dir", options->OutDir, "Folder to write into; nothing is written outside it")
      ->required()
      ->type_name("DIR");
  app->add_flag("--all", options->All, "Also write low-confidence hits");
  AddReadJobsOption(*app, options->Jobs);
  CLI::Option* png = app->add_flag("--png", options->Png, "Write PNG instead of the exact TIM bytes");
  CLI::Option* clut = app->add_option("--clut", options->Clut, "With --png: palette for 4- and 8-bit pictures, from 0")
                          ->capture_default_str()
                          ->type_name("N")
                          ->needs(png);
  app->add_flag("--all-cluts", options->AllCluts, "With --png: one file per palette, NAME.clutN.png")
      ->needs(png)
      ->excludes(clut);
  AddAlphaOption(*app, options->Alpha, "With --png: none, black or stp (as timkit convert)")->needs(png);

  return [options] {
    std::error_code ec;
    const std::filesystem::path root(options->OutDir);
    std::filesystem::create_directories(root, ec);
    if (ec) throw rtl::EToolError(options->OutDir, ec.message(), ec.value());
    // With several inputs, each one's pictures go into a folder named
    // after it, as two discs hold the same names. Which input wrote
    // each name this run: one with the same name fails rather than
    // overwrite the first one's.
    const std::vector<std::string> folders = InputFolders(options->Files);
    std::map<std::string, std::string> writtenBy;
    for (const std::string& file : options->Files) disc::NoteInputFiles(file);
    TFailures failures;
    scan::TScanCounts counts;
    std::uint64_t written = 0;
    for (std::size_t i = 0; i < options->Files.size(); ++i) {
      const std::string& file = options->Files[i];
      failures.Run(file, [&] {
        const disc::TInput input = disc::OpenInput(file);
        for (const std::string& note : input.Notes) ReportError(file, note);
        TScanProgress progress(input);
        const auto write = [&](const scan::TFoundHit& found) {
          failures.Run(file + ": " + found.Name, [&] {
            for (const image::TPictureFile& output : Outputs(WholeHitBytes(found), *options)) {
              const std::string name = folders[i] + found.Name + output.Suffix;
              // The disc layer cleans every name it reads; this is the last word.
              if (!disc::StaysInside(name))
                throw rtl::EToolError("would be written outside " + options->OutDir + "; not written");
              auto [at, fresh] = writtenBy.emplace(name, file);
              if (!fresh) throw rtl::EToolError("already written from " + at->second + "; not written over");
              const std::filesystem::path out = root / name;
              std::filesystem::create_directories(out.parent_path(), ec);
              if (ec) throw rtl::EToolError(out.parent_path().string(), ec.message(), ec.value());
              rtl::WriteWholeFile(out.string(), output.Bytes);
              ++written;
            }
          });
        };
        scan::ScanInput(input, options->All, counts, write, [&progress] { progress.Update(); },
                        {options->Jobs});
      });
    }
    std::cout << "wrote " << rtl::CountOf(written, "file", "files") << " to " << options->OutDir << " from "
              << rtl::CountOf(counts.Hits, "hit", "hits") << " in "
              << rtl::CountOf(options->Files.size(), "input", "inputs");
    if (counts.HiddenLow > 0) std::cout << "; " << counts.HiddenLow << " of low confidence left out (--all)";
    std::cout << "\n";
    return failures.Status();
  };
}

}  // namespace timkit
