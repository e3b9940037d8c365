// timkit palette FILE [-o OUT]: a TIM file's palettes as swatches (.png),
// a GIMP palette (.gpl) or a JASC-PAL palette (.pal), or printed.
#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <iostream>

#include "decode/TimPicture.h"
#include "image/PaletteFiles.h"
#include "image/Png.h"
#include "tools/timkit/Commands.h"

namespace timkit {

namespace {

// Shows the palettes of one TIM, as a table or JSON when no output is named, or writes them in the
// format that the output's extension selects. The callable made by the setup function settles the
// format and refuses transparency where the target has none, all before any file is read.
// RunPalette then reads the picture, chooses rows and checks them against it, and only after that
// prints or writes. Colours are stored as raw 16-bit values and converted one by one for display.
struct TOptions {
  std::string File;
  std::string Out;
  unsigned Clut = 0;
  // Tells --clut 0 from no --clut, as Clut is 0 in both cases.
  bool ClutGiven = false;
  bool AllCluts = false;
  decode::TAlphaRule Alpha = decode::TAlphaRule::None;
  bool Json = false;
};

// Swatches and the printed colours show every row unless one is asked
// for; an editor's palette holds one row unless all are.
image::TPaletteRows RowsOf(const TOptions& options, const decode::TTimPicture& picture, bool editorPalette) {
  // With neither option, a table gets every row and a .gpl falls through to row 0, Clut's default.
  // With --clut 2 both get {2, 1}. The row is not compared with the picture here; CheckPaletteRows
  // does that.
  if (options.AllCluts || (!editorPalette && !options.ClutGiven)) return image::AllPaletteRows(picture);
  return {options.Clut, 1};
}

void PrintTable(const std::string& file, const decode::TTimPicture& picture, image::TPaletteRows rows) {
  std::printf("%s: palettes: %u x %u colours, CLUT at (%u, %u)\n", file.c_str(), picture.PaletteCount(),
              static_cast<unsigned>(picture.ClutBlock.W), static_cast<unsigned>(picture.ClutBlock.X),
              static_cast<unsigned>(picture.ClutBlock.Y));
  for (unsigned r = rows.First; r < rows.First + rows.Count; ++r) {
    std::printf("palette %u:\n  index  value   red green  blue\n", r);
    for (unsigned i = 0; i < picture.ClutBlock.W; ++i) {
      // Rows lie one after another, W entries each: in a CLUT 16 wide, entry 3 of row 2 is at 2 *
      // 16 + 3 = 35. The cast makes the product a std::size_t from the start.
      const std::uint16_t colour = picture.Clut[std::size_t{r} * picture.ClutBlock.W + i];
      // The converted colour holds red in its lowest byte, then green, then blue. Bit 15 is taken
      // from the raw value instead, so 0x801f prints as pure red with the stp mark.
      const std::uint32_t rgb = decode::ConvertColour(colour, decode::TAlphaRule::None);
      std::printf("  %5u  0x%04x  %3u  %3u  %3u%s\n", i, colour, rgb & 0xFF, (rgb >> 8) & 0xFF, (rgb >> 16) & 0xFF,
                  colour & 0x8000 ? "  stp" : "");
    }
  }
}

void PrintJson(const std::string& file, const decode::TTimPicture& picture, image::TPaletteRows rows) {
  nlohmann::json palettes = nlohmann::json::array();
  for (unsigned r = rows.First; r < rows.First + rows.Count; ++r) {
    nlohmann::json colours = nlohmann::json::array();
    for (unsigned i = 0; i < picture.ClutBlock.W; ++i) {
      const std::uint16_t colour = picture.Clut[std::size_t{r} * picture.ClutBlock.W + i];
      const std::uint32_t rgb = decode::ConvertColour(colour, decode::TAlphaRule::None);
      colours.push_back({{"value", colour},
                         {"red", rgb & 0xFF},
                         {"green", (rgb >> 8) & 0xFF},
                         {"blue", (rgb >> 16) & 0xFF},
                         {"stp", (colour & 0x8000) != 0}});
    }
    palettes.push_back({{"row", r}, {"colours", colours}});
  }
  // palettes_in_file counts the rows the TIM has, while palettes holds only the chosen ones, so
  // each carries its row number: --clut 2 on a file of four gives 4 and a single element with row
  // 2.
  const nlohmann::json all = {{"file", file},
                              {"palettes_in_file", picture.PaletteCount()},
                              {"colours_per_palette", picture.ClutBlock.W},
                              {"clut_x", picture.ClutBlock.X},
                              {"clut_y", picture.ClutBlock.Y},
                              {"palettes", palettes}};
  // By default dump throws on a string that is not UTF-8, and a file name may be one; with replace
  // such bytes become the replacement character.
  std::cout << all.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
}

std::vector<std::uint8_t> EncodeOut(const TOptions& options, const decode::TTimPicture& picture,
                                    image::TPaletteFormat format) {
  // Everything but swatches counts as an editor's palette, so without options .gpl and .pal get
  // one row and .png gets them all.
  const image::TPaletteRows rows = RowsOf(options, picture, format != image::TPaletteFormat::Swatches);
  switch (format) {
    case image::TPaletteFormat::Gimp:
      // The palette is named after the TIM, not the output: textures/hero.tim gives "hero".
      return image::EncodeGimpPalette(picture, rows, std::filesystem::path(options.File).stem().string());
    case image::TPaletteFormat::Jasc: return image::EncodeJascPalette(picture, rows);
    case image::TPaletteFormat::Swatches: break;
  }
  // Swatches leave the switch by break and end here. This is the one format that uses the
  // transparency rule.
  return image::EncodePng(image::DrawSwatches(picture, rows, options.Alpha), image::TPngContent::Palette);
}

int RunPalette(const TOptions& options, image::TPaletteFormat format) {
  TFailures failures;
  failures.Run(options.File, [&] {
    const decode::TTimPicture picture = ReadTimPictureFile(options.File);
    const image::TPaletteRows rows = RowsOf(options, picture, !options.Out.empty());
    // The parser sets no upper limit on --clut, as the number of rows is known only once the
    // picture is read. The printing functions index the colours by row without a test of their
    // own, so this must stay ahead of them.
    image::CheckPaletteRows(picture, rows);
    if (options.Out.empty()) {
      if (options.Json) PrintJson(options.File, picture, rows);
      else PrintTable(options.File, picture, rows);
    } else {
      rtl::WriteWholeFile(options.Out, EncodeOut(options, picture, format));
    }
  });
  return failures.Status();
}

}  // namespace

TCommandRun SetupPaletteCommand(CLI::App* app) {
  auto options = std::make_shared<TOptions>();
  app->add_option("FILE", options->File, "The TIM file")->required();
  CLI::Option* out = app->add_option("-o,--output", options->Out, "The file to write: .png, .gpl or .pal")
                         ->type_name("OUT");
  CLI::Option* clut =
      app->add_option("--clut", options->Clut,
                      "Only this palette (CLUT row), from 0; .gpl and .pal hold row 0 unless told, swatches and the "
                      "printed colours every row")
          ->type_name("N");
  app->add_flag("--all-cluts", options->AllCluts, "Every palette, also in .gpl and .pal")->excludes(clut);
  AddAlphaOption(*app, options->Alpha, "With a .png OUT: none, black or stp (as timkit convert)");
  app->add_flag("--json", options->Json, "Without -o: print the colours as JSON for scripts")->excludes(out);

  return [options, clut] {
    options->ClutGiven = clut->count() > 0;
    image::TPaletteFormat format = image::TPaletteFormat::Swatches;
    if (!options->Out.empty()) {
      if (!image::PaletteFormatOfName(std::filesystem::path(options->Out).extension().string(), format))
        return UsageError("palette", "OUT must end in .png, .gpl or .pal: " + options->Out);
      // The default rule is None, so --alpha none cannot be told from leaving the option out and
      // passes with each format.
      if (format != image::TPaletteFormat::Swatches && options->Alpha != decode::TAlphaRule::None)
        return UsageError("palette", "GIMP and JASC-PAL palettes have no transparency: --alpha goes with .png");
    } else if (options->Alpha != decode::TAlphaRule::None) {
      return UsageError("palette", "--alpha goes with a .png OUT");
    }
    return RunPalette(*options, format);
  };
}

}  // namespace timkit
