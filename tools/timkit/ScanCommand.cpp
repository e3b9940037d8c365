// timkit scan FILE...: every TIM picture inside disc images and game files,
// with where it lies, what it is and how sure the scanner is.
#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <iostream>

#include "tools/timkit/Commands.h"
#include "rtl/Words.h"
#include "scan/ScanInput.h"

namespace timkit {

namespace {

std::string Join(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) out += (out.empty() ? "" : ",") + w;
  return out.empty() ? "-" : out;
}

std::string Palettes(const decode::TTimPicture& p) {
  return p.PaletteCount() ? std::to_string(p.PaletteCount()) + " x " + std::to_string(p.ClutBlock.W) : "-";
}

void PrintRow(const scan::TFoundHit& f) {
  const decode::TTimPicture& p = f.Hit.Layout;
  const std::string size = std::to_string(p.Width) + "x" + std::to_string(p.Height);
  std::printf("  %-36s %-7s %-11s %-10s %-5s %s\n", f.Name.c_str(), decode::ModeName(p.Mode), size.c_str(), Palettes(p).c_str(),
              scan::ConfidenceName(f.Hit.Confidence), Join(scan::HitWarnings(f.Hit)).c_str());
}

nlohmann::json HitJson(const scan::TFoundHit& f) {
  const decode::TTimPicture& p = f.Hit.Layout;
  return {{"name", f.Name},
          {"stream", f.Stream->Name},
          {"offset", f.Hit.Offset},
          {"size", f.Hit.Size},
          {"mode", p.Mode},
          {"mode_name", decode::ModeName(p.Mode)},
          {"width", p.Width},
          {"height", p.Height},
          {"palettes", p.PaletteCount()},
          {"colours_per_palette", p.PaletteCount() ? p.ClutBlock.W : 0},
          {"confidence", scan::ConfidenceName(f.Hit.Confidence)},
          {"warnings", scan::HitWarnings(f.Hit)}};
}

}  // namespace

TCommandRun SetupScanCommand(CLI::App* app) {
  struct TOptions : TScanInputs {
    bool Json = false;
    unsigned Jobs = 0;
  };
  auto options = std::make_shared<TOptions>();
  app->add_option("FILE", options->Files, "Disc images or files to scan")->required();
  app->add_flag("--json", options->Json, "One JSON object for scripts");
  app->add_flag("--all", options->All, "Also list low-confidence hits (a tolerated anomaly)");
  AddReadJobsOption(*app, options->Jobs);

  return [options] {
    const auto start = std::chrono::steady_clock::now();
    TFailures failures;
    scan::TScanCounts counts;
    std::uint64_t bytes = 0;
    nlohmann::json files = nlohmann::json::array();
    for (const std::string& file : options->Files) {
      std::string error;
      const bool scanned = failures.Run(file, [&] {
        const disc::TInput input = disc::OpenInput(file);
        bytes += input.Bytes;
        for (const std::string& note : input.Notes) ReportError(file, note);
        nlohmann::json hits = nlohmann::json::array();
        if (!options->Json) {
          std::printf("%s (%s)\n", file.c_str(), disc::InputKindName(input.Kind));
          std::printf("  %-36s %-7s %-11s %-10s %-5s %s\n", "where", "mode", "size", "palettes", "conf.",
                      "warnings");
        }
        TScanProgress progress(input);
        scan::ScanInput(
            input, options->All, counts,
            [&](const scan::TFoundHit& found) {
              if (options->Json) hits.push_back(HitJson(found));
              else PrintRow(found);
            },
            [&progress] { progress.Update(); }, {options->Jobs});
        if (options->Json)
          files.push_back({{"file", file}, {"kind", disc::InputKindName(input.Kind)}, {"bytes", input.Bytes},
                           {"notes", input.Notes}, {"hits", hits}});
      }, &error);
      if (!scanned && options->Json) files.push_back({{"file", file}, {"error", error}});
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (options->Json) {
      nlohmann::json all = {{"files", files},
                            {"summary",
                             {{"files", options->Files.size()},
                              {"bytes", bytes},
                              {"hits", counts.Hits},
                              {"low_not_listed", counts.HiddenLow},
                              {"seconds", seconds}}}};
      std::cout << all.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    } else {
      std::printf("%s, %s, %s", rtl::CountOf(options->Files.size(), "file", "files").c_str(),
                  rtl::CountOf(bytes, "byte", "bytes").c_str(), rtl::CountOf(counts.Hits, "hit", "hits").c_str());
      if (counts.HiddenLow > 0)
        std::printf(" (and %llu of low confidence: --all)", static_cast<unsigned long long>(counts.HiddenLow));
      std::printf(", %.2f s\n", seconds);
    }
    return failures.Status();
  };
}

}  // namespace timkit
