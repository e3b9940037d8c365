// timkit import IN.png OUT.tim: an edited picture back into a TIM file,
// onto the TIM it came from (--like) or as a new one.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <iostream>
#include <optional>

#include "decode/TimFormat.h"
#include "decode/TimPicture.h"
#include "encode/Import.h"
#include "image/Png.h"
#include "rtl/Words.h"
#include "tools/timkit/Commands.h"
#include "tools/timkit/PngImport.h"

namespace timkit {

namespace {

// Puts an edited PNG back into a TIM by one of two ways: laid onto an original TIM, or built anew
// with a mode and positions taken from the options. The setup function only registers options and
// returns a callable; when that runs, it checks the combinations the option parser was not told
// about, gathers the settings for a new TIM and calls Import. There reading the original,
// converting the picture and writing the result are separate stages, each run under the failure
// collector with the name of its own file. The first stage that fails ends the run, so the output
// is written only after a conversion that succeeded, and the summary is printed only after the
// write.
struct TOptions {
  std::vector<std::string> Paths;  // IN OUT
  std::string Like;
  unsigned Clut = 0;
  decode::TAlphaRule Alpha = decode::TAlphaRule::None;
  std::string Mode;
  std::string Pos, ClutPos;
  unsigned Colours = 0;
  bool NewPalette = false;
  bool Dither = false;
  bool Nearest = false;
  // Set from the option's count when the command runs, as Clut is 0 both for --clut 0 and for no
  // --clut at all.
  bool ClutGiven = false;
};

// How a usage error names the frame buffer.
std::string FrameBufferText() {
  return std::to_string(decode::FrameBufferWidth) + " x " + std::to_string(decode::FrameBufferHeight) + " frame buffer";
}

// "X,Y" within the frame buffer; false when it is not that.
bool ParsePosition(const std::string& text, std::uint16_t& x, std::uint16_t& y) {
  const std::size_t comma = text.find(',');
  // Both sides of the comma must hold something, so ",5" and "5," end here. A second comma stays
  // in the Y part and fails the digit test there.
  if (comma == std::string::npos || comma == 0 || comma + 1 == text.size()) return false;
  auto number = [](const std::string& digits, unsigned limit, std::uint16_t& out) {
    // The digit test comes before the conversion, so signs and spaces are refused and std::stoul
    // has nothing to throw on; five digits also keep the value well inside its range. Leading
    // zeros count towards the five: 00640 is read as 640, 000640 is refused.
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) return false;
    const unsigned long v = std::stoul(digits);
    if (v >= limit) return false;
    out = static_cast<std::uint16_t>(v);
    return true;
  };
  // X is stored before Y is looked at, so a bad Y leaves x already changed. The callers give up on
  // false and drop both values.
  return number(text.substr(0, comma), decode::FrameBufferWidth, x) &&
         number(text.substr(comma + 1), decode::FrameBufferHeight, y);
}


// The original file whole: the bytes after its first TIM are written again.
struct TOriginal {
  std::vector<std::uint8_t> Bytes;
  decode::TTimPicture Picture;
};

// The picture is decoded from the vector kept in the result, not from a temporary, because Import
// later needs the raw bytes and the decoded picture side by side.
TOriginal ReadOriginal(const std::string& path) {
  TOriginal original;
  original.Bytes = rtl::ReadWholeFile(path, decode::MaxTimFileBytes);
  original.Picture = decode::TakeTimPicture({original.Bytes.data(), original.Bytes.size()});
  return original;
}

// Mode, size and positions are read from the TIM that was made, not from the options, so the line
// also holds for values the user left out. With --like it counts changed pixels and returns early;
// the rest is for a new TIM.
std::string Summary(const TOptions& options, const encode::TImport& made) {
  const encode::TTimImage& tim = made.Tim;
  const unsigned mode = decode::ModeOfFlags(tim.Flags);
  // PW counts 16-bit units, so the mode is needed to get pixels: 160 units are 640 pixels at 4
  // bits, 320 at 8 bits and 160 at 15 bits.
  std::string line = options.Paths[1] + ": " + decode::ModeName(mode) + " " +
                     std::to_string(decode::WidthInPixels(mode, tim.PW)) + " x " + std::to_string(tim.PH);
  if (!options.Like.empty()) {
    line += ", like " + options.Like + ": ";
    if (made.Changed == 0) return line + "no pixel changed";
    line += rtl::CountOf(made.Changed, "pixel", "pixels") + " changed";
    return line + (made.Inexact ? ", " + std::to_string(made.Inexact) + " of them not matched exactly"
                                : ", all matched exactly");
  }
  line += " at (" + std::to_string(tim.PX) + ", " + std::to_string(tim.PY) + ")";
  if (tim.Flags & decode::TimClutFlag)
    line += ", CLUT at (" + std::to_string(tim.CX) + ", " + std::to_string(tim.CY) + ")";
  line += ": " + rtl::CountOf(made.Colours, "colour", "colours");
  // There are three endings: a quantised picture tells its palette size and how many pixels are
  // off, an unquantised 4- or 8-bit one (mode 0 or 1) says its colours were kept, and a
  // direct-colour one adds nothing.
  if (made.Quantised) {
    line += " quantised to " + std::to_string(tim.CW) + ", " + std::to_string(made.Inexact) + " pixels not exact";
    if (made.MeanSquaredError) {
      char error[32];
      std::snprintf(error, sizeof error, "%.2f", *made.MeanSquaredError);
      line += ", mean squared error " + std::string(error);
    }
  }
  else if (mode <= 1)
    line += ", kept exactly";
  return line;
}

int Import(const TOptions& options, const encode::TNewOptions& fresh) {
  const std::string& in = options.Paths[0];
  const std::string& out = options.Paths[1];
  const decode::TAlphaRule rule = options.Alpha;
  TFailures failures;
  std::optional<TOriginal> original;
  // The original is read first and under its own name, so a fault in it is reported against that
  // file and not against the PNG. Without --like the first test stops the condition, and original
  // stays empty, which selects the new-TIM branch below.
  if (!options.Like.empty() && !failures.Run(options.Like, [&] { original = ReadOriginal(options.Like); }))
    return failures.Status();
  encode::TImport made;
  if (!failures.Run(in, [&] {
    const encode::TPicture picture = ReadPngForImport(in);
    if (original) {
      encode::TLikeOptions like;
      like.Clut = options.Clut;
      like.ClutGiven = options.ClutGiven;
      like.Alpha = rule;
      like.NewPalette = options.NewPalette;
      like.Dither = options.Dither;
      like.Nearest = options.Nearest;
      like.OriginalName = options.Like;
      made = encode::ImportLike(original->Picture, picture, like);
      // Has to come after ImportLike, whose result replaces the whole of made; anything added to
      // it earlier would be lost.
      encode::KeepFollowing({original->Bytes.data(), original->Bytes.size()}, original->Picture, made);
    } else {
      // A copy, since fresh is const. The transparency rule is filled in here because the caller
      // leaves it out of fresh.
      encode::TNewOptions settings = fresh;
      settings.Alpha = rule;
      made = encode::ImportNew(picture, settings);
    }
  }))
    return failures.Status();
  // The encoding is an argument of the write, so it is finished before the write is entered: if it
  // throws, the output file has not been touched, and the error still appears under the output's
  // name.
  if (!failures.Run(out, [&] { rtl::WriteWholeFile(out, encode::EncodeImport(made)); })) return failures.Status();
  std::cout << Summary(options, made) << "\n";
  for (const std::string& note : made.Notes) std::cout << "  " << note << "\n";
  return ExitOk;
}

}  // namespace

TCommandRun SetupImportCommand(CLI::App* app) {
  // Shared ownership, because the parser keeps references to these members and the returned
  // callable reads them after this function has ended.
  auto options = std::make_shared<TOptions>();
  app->add_option("PATHS", options->Paths, "IN.png OUT.tim")->required()->expected(2);
  CLI::Option* like = app->add_option("--like", options->Like,
                                      "Keep everything of this TIM (header, palettes, positions, the values of "
                                      "unchanged pixels) and change only what the picture changed")
                          ->type_name("ORIGINAL.tim");
  CLI::Option* clut =
      app->add_option("--clut", options->Clut,
                      "With --like: the palette (CLUT row) the picture shows, from 0; without it, 0, or the palette "
                      "whose colours the picture shows")
          ->type_name("N")
          ->needs(like);
  AddAlphaOption(*app, options->Alpha,
                 "Transparency, as convert's in reverse: none (alpha is not read), black (alpha 0 gives 0x0000, "
                 "opaque black 0x8000), stp (also half alpha gives bit 15)");
  app->add_flag(
      "--new-palette", options->NewPalette,
      "With --like: quantise the picture into a new palette of the original's size instead of mapping it "
      "onto the old one")->needs(like);
  app->add_flag("--nearest", options->Nearest,
                "With --like: colours the palette lacks take its nearest entries (each said) instead of being refused")
      ->needs(like);
  app->add_flag("--dither", options->Dither, "Floyd-Steinberg dithering when a palette is made (off by default)");
  // This and the three options after it describe a new TIM, so the parser refuses each of them
  // together with --like, where the original settles these things.
  app->add_option("--mode", options->Mode,
                  "Without --like: pixel mode; default 4 for at most " + std::to_string(decode::PaletteColours(0)) +
                      " colours, 8 for at most " + std::to_string(decode::PaletteColours(1)) + ", else 15")
      ->check(CLI::IsMember({"4", "8", "15", "24"}))
      ->type_name("4|8|15|24")
      ->excludes(like);
  app->add_option("--pos", options->Pos,
                  "Without --like: the picture's frame-buffer position in 16-bit units (default 640,0, moved "
                  "left as far as a wide picture needs)")
      ->type_name("X,Y")
      ->excludes(like);
  app->add_option("--clut-pos", options->ClutPos,
                  "Without --like: the palette's frame-buffer position, X a multiple of " +
                      std::to_string(decode::ClutXAlignment) + " (default 0,480)")
      ->type_name("X,Y")
      ->excludes(like);
  app->add_option("--colours", options->Colours,
                  "Without --like: palette entries of a 4- or 8-bit picture, 1 to " +
                      std::to_string(decode::PaletteColours(1)) + " (default " +
                      std::to_string(decode::PaletteColours(0)) + " or " + std::to_string(decode::PaletteColours(1)) +
                      ")")
      ->check(CLI::Range(1, static_cast<int>(decode::PaletteColours(1))))
      ->type_name("N")
      ->excludes(like);

  return [options, clut] {
    if (options->Paths.size() != 2) return UsageError("import", "import takes IN.png and OUT.tim");
    options->ClutGiven = clut->count() > 0;
    // Two of the three cases are fine: no --like, or --like with --new-palette. Only --like alone
    // maps onto an existing palette, and a simple needs or excludes on the option could not say
    // that.
    if (options->Dither && !options->Like.empty() && !options->NewPalette)
      return UsageError("import", "--dither needs a palette to be made: without --like, or with --new-palette");
    encode::TNewOptions fresh;
    if (!options->Mode.empty()) {
      // The option's check has let through only 4, 8, 15 or 24, so std::stoi cannot fail. The bits
      // become a mode number, 4 giving mode 0, which the --colours tests below compare with.
      fresh.Mode = static_cast<int>(decode::ModeOfBits(static_cast<unsigned>(std::stoi(options->Mode))));
    }
    if (!options->Pos.empty()) {
      if (!ParsePosition(options->Pos, fresh.PX, fresh.PY))
        return UsageError("import", "--pos takes X,Y within the " + FrameBufferText() + ": " + options->Pos);
      fresh.PositionGiven = true;
    }
    if (!options->ClutPos.empty()) {
      if (!ParsePosition(options->ClutPos, fresh.CX, fresh.CY))
        return UsageError("import",
                          "--clut-pos takes X,Y within the " + FrameBufferText() + ": " + options->ClutPos);
      if (fresh.CX % decode::ClutXAlignment)
        return UsageError("import", "--clut-pos: X must be a multiple of " +
                                        std::to_string(decode::ClutXAlignment) + ": " + options->ClutPos);
    }
    // Colours is 0 only when the option was not given, as its range starts at 1, so a plain truth
    // test is enough here.
    if (options->Colours && fresh.Mode >= 2)
      return UsageError("import", "--colours is for 4- and 8-bit pictures");
    // The option's own range goes up to the 8-bit maximum, so the lower 4-bit one has to be tested
    // once the mode is known: with --mode 4, 16 colours pass and 17 are refused.
    if (options->Colours > decode::PaletteColours(0) && fresh.Mode == 0)
      return UsageError("import", "--colours: a 4-bit picture has at most " +
                                      std::to_string(decode::PaletteColours(0)));
    fresh.Colours = options->Colours;
    fresh.Dither = options->Dither;
    return Import(*options, fresh);
  };
}

}  // namespace timkit
