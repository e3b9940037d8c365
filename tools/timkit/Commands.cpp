// The one list of timkit's subcommands, in the order --help shows them.
#include "tools/timkit/Commands.h"

#include <CLI/CLI.hpp>

#include <algorithm>

namespace timkit {

// The check refuses 0, so a variable that starts at 0 still tells "not given" from any value the
// user typed.
void AddReadJobsOption(CLI::App& app, unsigned& jobs) {
  app.add_option("--jobs", jobs, "Threads that read at once (default: every core, at most 8)")
      ->type_name("N")
      ->check(CLI::PositiveNumber);
}

void AddPatchedCopyOption(CLI::App& app, std::string& output) {
  app.add_option("-o,--output", output,
                 "Write a patched copy to FILE and leave IMAGE as it is; from a CHD, FILE is GAME.cue and GAME.bin is "
                 "written beside it")
      ->type_name("FILE");
}

void AddUndoFileOption(CLI::App& app, std::string& undoFile) {
  app.add_option("--undo-file", undoFile,
                 "Where the old bytes go (default IMAGE.undo, then IMAGE.undo.2, ...); never overwritten")
      ->type_name("FILE");
}

// The rule's value on entry is shown as the default in the help. The callback keeps a reference to
// rule and writes to it during parsing, so rule must live until then. IsMember limits the argument
// to the names collected here, so the callback looks up only names the decoder knows.
CLI::Option* AddAlphaOption(CLI::App& app, decode::TAlphaRule& rule, const std::string& help) {
  std::vector<std::string> names;
  for (decode::TAlphaRule r : decode::AlphaRules) names.push_back(decode::AlphaRuleName(r));
  return app
      .add_option_function<std::string>(
          "--alpha", [&rule](const std::string& name) { decode::AlphaRuleOfName(name, rule); }, help)
      ->check(CLI::IsMember(names))
      ->default_str(decode::AlphaRuleName(rule))
      ->type_name("RULE");
}

decode::TTimPicture ReadTimPictureFile(const std::string& path) {
  // The read stays outside the try: its errors go to the caller as they are, and only decoding
  // errors are given the path below.
  const std::vector<std::uint8_t> bytes = rtl::ReadWholeFile(path, decode::MaxTimFileBytes);
  try {
    return decode::TakeTimPicture({bytes.data(), bytes.size()});
  } catch (const rtl::EToolError& e) {
    // The decoder sees bytes, not a file, so the path is added here for the error line to name.
    throw rtl::EToolError(path, e.what());
  }
}

// Both blocks can be short in one file; the two reasons are then joined with "; " into a single
// line.
bool WarnIfCut(const std::string& file, const decode::TTimPicture& picture) {
  std::string what;
  if (picture.Has(decode::TTimWarning::ClutTruncated))
    what = "the file holds " + std::to_string(picture.ClutColoursPresent) + " of the " +
           std::to_string(picture.Clut.size()) + " palette colours its header gives";
  if (picture.Has(decode::TTimWarning::PixelTruncated)) {
    // The block's width counts 16-bit units, hence two bytes each, whatever the pixel mode. With W
    // = 16 a row takes 32 bytes, so 100 bytes present make 3 whole rows, and the 4 bytes left over
    // are not counted as a row. A width of 0 would divide by zero and gives 0 rows instead.
    const std::uint64_t rowBytes = picture.PixelBlock.W * std::uint64_t{2};
    const std::uint64_t wholeRows = rowBytes ? picture.PixelBytesPresent / rowBytes : 0;
    what += (what.empty() ? "" : "; ") + std::string("the file holds ") + std::to_string(picture.PixelBytesPresent) +
            " of the " + std::to_string(picture.Pixels.size()) + " bytes of pixels its header gives (" +
            std::to_string(wholeRows) + " of " + std::to_string(picture.Height) + " rows)";
  }
  if (what.empty()) return false;
  ReportError(file, "cut short: " + what + "; the missing bytes are drawn as 0");
  return true;
}

// The returned list holds only the commands that were set up, so with a known name in chosen it
// has one element. Each element pairs the parser with its run, which lets the caller find the run
// of the subcommand that was parsed.
std::vector<TCommand> AddCommands(CLI::App& timkit, const std::string& chosen) {
  struct TEntry {
    const char* Name;
    TCommandRun (*Setup)(CLI::App* app);
    const char* Summary;
  };
  static const TEntry table[] = {
      {"info", SetupInfoCommand,
       "Show what TIM files hold: mode, sizes, frame-buffer positions, "
       "palettes, block lengths and every anomaly."},
      {"convert", SetupConvertCommand,
       "Convert a TIM file to PNG or BMP (by OUT's extension), or with --out-dir many files at once on every core."},
      {"thumbnail", SetupThumbnailCommand,
       "Write a PNG thumbnail of a TIM file, no larger than SIZE x SIZE (aspect kept, never enlarged)"},
      {"scan", SetupScanCommand,
       "Find the TIM pictures inside disc images (raw .bin, .cue, ISO 9660, CHD) and any other files."},
      {"extract", SetupExtractCommand,
       "Write every TIM picture found in disc images and files into DIR, named by where it was found "
       "(DATA/TEX.BIN@0x800.tim)."},
      {"import", SetupImportCommand,
       "Turn a PNG back into a TIM file: onto the TIM it came from (--like), or as a new TIM."},
      {"replace", SetupReplaceCommand,
       "Write a TIM (or a PNG imported onto the TIM there) back where timkit scan found it, in a disc image or game "
       "file; the old bytes are saved first."},
      {"vram", SetupVramCommand,
       "Draw the console's frame buffer as one PNG: every TIM found in TIM files, game files and disc images "
       "where its header puts it, pixels and palettes."},
      {"palette", SetupPaletteCommand,
       "Write a TIM file's palettes as swatches (.png), a GIMP palette (.gpl) or a JASC-PAL palette (.pal), "
       "by OUT's extension; without -o print them."},
      {"patch", SetupPatchCommand,
       "Make, show and apply PPF and VCDIFF (xdelta3) patches of disc images: a mod shared without the game."},
  };
  // False for an empty or misspelt name and for an option such as --help; every command is then
  // set up, as if nothing had been chosen.
  const bool one = std::any_of(std::begin(table), std::end(table),
                               [&chosen](const TEntry& entry) { return chosen == entry.Name; });
  std::vector<TCommand> commands;
  for (const TEntry& entry : table) {
    // Every entry is added to the parser even when its setup is skipped, so the help still lists
    // all names and summaries. A skipped one has no options of its own and no run.
    CLI::App* app = timkit.add_subcommand(entry.Name, entry.Summary);
    if (!one || chosen == entry.Name) commands.push_back({app, entry.Setup(app)});
  }
  return commands;
}

}  // namespace timkit
