// timkit replace IMAGE NAME NEW: a TIM put back where timkit scan found it,
// in a disc image or game file, with the sectors' codes computed again and
// the old bytes saved first; timkit replace --undo UNDO puts them back.
#include <CLI/CLI.hpp>

#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <iostream>

#include "decode/TimPicture.h"
#include "disc/Chd.h"
#include "disc/Disc.h"
#include "disc/Patch.h"
#include "encode/Import.h"
#include "image/Png.h"
#include "rtl/Cpu.h"
#include "scan/Scanner.h"
#include "rtl/Words.h"
#include "tools/timkit/Commands.h"

namespace timkit {

namespace {

using rtl::EToolError;

struct TOptions {
  std::string Image, Name, New;
  std::string Undo;      // --undo: put an image back instead
  std::string UndoFile;  // --undo-file: where the old bytes go
  std::string Output;    // --output: patch a copy instead
  bool Force = false;
  unsigned Clut = 0;
  bool ClutGiven = false;
  bool Nearest = false;
  decode::TAlphaRule Alpha = decode::TAlphaRule::None;
};

// What was found at NAME: its stream, and the hit there.
struct TFound {
  const disc::TStream* Stream = nullptr;
  scan::THit Hit;
};

// "DATA/TEX.BIN@0x800" -> the stream "DATA/TEX.BIN" and offset 0x800;
// "sector-000023@0x1f0" -> the gap holding sector 23, at byte 0x1f0 of its
// user data. Throws EToolError when the input holds nothing scan lists there.
TFound FindName(const disc::TInput& input, const std::string& name) {
  const std::size_t at = name.rfind('@');
  const EToolError notListed(name + ": timkit scan lists no TIM of that name here");
  if (at == std::string::npos || at + 3 >= name.size() || name[at + 1] != '0' || std::tolower(name[at + 2]) != 'x')
    throw notListed;
  const std::string stream = name.substr(0, at);
  char* end = nullptr;
  const unsigned long long offset = std::strtoull(name.c_str() + at + 3, &end, 16);
  if (*end != '\0') throw notListed;

  TFound found;
  unsigned sector = 0;
  int length = 0;
  const bool gapName = std::sscanf(stream.c_str(), "sector-%6u%n", &sector, &length) == 1 &&
                       static_cast<std::size_t>(length) == stream.size();
  for (const disc::TStream& s : input.Streams) {
    std::uint64_t streamOffset = offset;
    if (gapName) {
      if (s.Kind != disc::TStreamKind::Gap || !s.Sectors) continue;
      if (!s.Sectors->OffsetOf(sector, static_cast<std::uint32_t>(offset), streamOffset)) continue;
    } else if (s.Kind == disc::TStreamKind::Gap || s.Name != stream) {
      continue;
    }
    if (!scan::JudgeAt(*s.Source, streamOffset, found.Hit)) break;
    if (s.HitName(found.Hit.Offset) != name) break;
    found.Stream = &s;
    return found;
  }
  // Names on a disc are upper case and users type lower: a name that
  // differs only in case is offered.
  const auto folded = [](std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  };
  for (const disc::TStream& s : input.Streams) {
    if (gapName || s.Kind == disc::TStreamKind::Gap || folded(s.Name) != folded(stream)) continue;
    scan::THit hit;
    if (scan::JudgeAt(*s.Source, offset, hit) && folded(s.HitName(hit.Offset)) == folded(name))
      throw EToolError(std::string(notListed.what()) + "; did you mean " + s.HitName(hit.Offset) + "?");
  }
  throw notListed;
}

std::string Describe(const decode::TTimPicture& p, std::uint64_t bytes) {
  std::string out = decode::ModeName(p.Mode) + (" " + std::to_string(p.Width) + " x " + std::to_string(p.Height));
  if (p.PaletteCount() > 0)
    out += ", " + rtl::CountOf(p.PaletteCount(), "palette", "palettes") + " of " + std::to_string(p.ClutBlock.W);
  return out + ", " + std::to_string(bytes) + " bytes";
}

std::string Position(const char* what, const decode::TTimBlock& b) {
  return std::string(what) + " (" + std::to_string(b.X) + "," + std::to_string(b.Y) + ")";
}

// Refuses a NEW that does not take the old TIM's bytes, or, without
// --force, one whose shape or frame-buffer places differ: games load a
// texture where their code says.
void CheckFit(const decode::TTimPicture& old, std::uint64_t oldBytes, const decode::TTimPicture& fresh,
              std::uint64_t freshBytes, bool force) {
  const std::string sides = "the TIM there is " + Describe(old, oldBytes) + "; NEW is " + Describe(fresh, freshBytes);
  if (freshBytes != oldBytes) throw EToolError("NEW does not fit: " + sides);
  if (force) return;
  if (fresh.Mode != old.Mode || fresh.Width != old.Width || fresh.Height != old.Height ||
      fresh.PaletteCount() != old.PaletteCount() || fresh.ClutBlock.W != old.ClutBlock.W)
    throw EToolError("NEW is another picture: " + sides + " (--force writes it anyway)");
  const auto place = [](const decode::TTimBlock& b) { return std::make_pair(b.X, b.Y); };
  if (place(fresh.PixelBlock) != place(old.PixelBlock))
    throw EToolError("NEW's picture lies elsewhere in the frame buffer: " + Position("at", fresh.PixelBlock) +
                     ", the game's " + Position("at", old.PixelBlock) + " (--force writes it anyway)");
  if (old.ClutBlock.Present && place(fresh.ClutBlock) != place(old.ClutBlock))
    throw EToolError("NEW's palette lies elsewhere in the frame buffer: " + Position("at", fresh.ClutBlock) +
                     ", the game's " + Position("at", old.ClutBlock) + " (--force writes it anyway)");
}

// NEW's bytes: a TIM file as it stands, or a PNG imported onto the old TIM.
std::vector<std::uint8_t> ReadNew(const TOptions& options, const std::vector<std::uint8_t>& old) {
  std::string extension = std::filesystem::path(options.New).extension().string();
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (extension == ".png") {
    const decode::TTimPicture original = decode::TakeTimPicture({old.data(), old.size()});
    const encode::TPicture picture = image::ReadPngForImport(options.New);
    encode::TLikeOptions like;
    like.Clut = options.Clut;
    like.ClutGiven = options.ClutGiven;
    like.Nearest = options.Nearest;
    like.Alpha = options.Alpha;
    like.OriginalName = "the TIM at " + options.Name;
    const encode::TImport made = encode::ImportLike(original, picture, like);
    std::cout << options.New << ": " << rtl::CountOf(made.Changed, "pixel", "pixels") << " changed";
    if (made.Changed > 0) std::cout << ", " << made.Inexact << " of them not matched exactly";
    std::cout << "\n";
    for (const std::string& note : made.Notes) std::cout << "  " << note << "\n";
    return encode::EncodeTim(made.Tim);
  }
  return rtl::ReadWholeFile(options.New, decode::MaxTimFileBytes + 1);
}

// Fails the write when the TIM read back at NAME is not NEW.
void CheckWritten(const std::string& image, const std::string& name, const std::vector<std::uint8_t>& fresh) {
  const disc::TInput again = disc::OpenInput(image);
  const TFound found = FindName(again, name);
  if (found.Hit.Size != fresh.size() || scan::ReadHitBytes(*found.Stream->Source, found.Hit) != fresh)
    throw EToolError("the TIM read back at " + name + " is not NEW");
}

int RunUndo(const TOptions& options) {
  TFailures failures;
  failures.Run(options.Undo, [&] {
    const disc::TUndoReport report = disc::UndoPatch(options.Undo, options.Image);
    if (report.AlreadyOriginal)
      std::cout << report.ImagePath << " holds its original bytes already; nothing to put back\n";
    else
      std::cout << "put back " << rtl::CountOf(report.Bytes, "byte", "bytes") << " in "
                << rtl::CountOf(report.Regions, "place", "places") << " of " << report.ImagePath << " from "
                << options.Undo << "\n";
  });
  return failures.Status();
}

int RunReplace(const TOptions& options) {
  std::string failing = options.Image;
  try {
    const disc::TInput input = disc::OpenInput(options.Image);
    const bool toCue = options.Output.size() > 4 && options.Output.compare(options.Output.size() - 4, 4, ".cue") == 0;
    if (input.Chd && options.Output.empty())
      throw EToolError("a CHD is not changed in place; write the patched disc as .bin and .cue with --output GAME.cue "
                       "(writing a patch against the .bin that chdman extractcd gives, --patch OUT, is not here yet)");
    if (input.Chd && !toCue)
      throw EToolError("from a CHD, --output names the cue sheet to write, GAME.cue, with GAME.bin beside it");
    const TFound found = FindName(input, options.Name);
    const disc::TByteSource& source = *found.Stream->Source;
    const std::vector<std::uint8_t> old = scan::ReadHitBytes(source, found.Hit);
    if (old.size() != found.Hit.Size || found.Hit.Size < scan::PromisedBytes(found.Hit.Layout))
      throw EToolError(options.Name + ": the TIM there is cut short or larger than " +
                       std::to_string(decode::MaxTimFileBytes) + " bytes; it cannot be replaced whole");

    failing = options.New;
    const std::vector<std::uint8_t> fresh = ReadNew(options, old);
    const decode::TTimReadResult read = decode::ReadTimLayout({fresh.data(), fresh.size()});
    if (read.Status != decode::TTimStatus::Ok) throw EToolError(decode::TimStatusReason(read));
    if (read.Picture.FileSize != fresh.size())
      throw EToolError("NEW holds " + std::to_string(fresh.size()) + " bytes but its TIM takes " +
                       std::to_string(read.Picture.FileSize));
    CheckFit(found.Hit.Layout, old.size(), read.Picture, fresh.size(), options.Force);

    failing = options.Image;
    const disc::TByteMap map = disc::MapStreamBytes(*found.Stream, found.Hit.Offset, fresh.size());
    std::uint64_t mapped = 0;
    for (const disc::TBytePiece& p : map.Pieces) mapped += p.Size;
    if (mapped != fresh.size()) throw EToolError(options.Name + ": cannot be written back");
    disc::TPatch patch;
    patch.ImagePath = map.Path;
    patch.SectorSize = map.SectorSize;
    for (const disc::TBytePiece& p : map.Pieces) {
      const auto from = fresh.begin() + static_cast<std::ptrdiff_t>(p.Offset - found.Hit.Offset);
      patch.Pieces.push_back({p.FileOffset, std::vector<std::uint8_t>(from, from + static_cast<std::ptrdiff_t>(p.Size))});
    }

    disc::TPatchReport report;
    if (input.Chd) {
      // The disc as chdman extractcd writes it, patched on its way out;
      // all of it is read, so it is checked whole first, as a scan does.
      input.Chd->CheckWhole(std::min(rtl::UsableCores(), 8u));
      failing = options.Output;
      const std::string bin = options.Output.substr(0, options.Output.size() - 4) + ".bin";
      report = disc::WriteExtractedImage(*input.Chd, patch, bin,
                                         [&](const std::string& copy) { CheckWritten(copy, options.Name, fresh); });
      const std::string cue = input.Chd->CueSheet(std::filesystem::path(bin).filename().string());
      rtl::WriteWholeFile(options.Output, std::vector<std::uint8_t>(cue.begin(), cue.end()));
    } else if (!options.Output.empty()) {
      failing = options.Output;
      report = disc::ApplyPatchToCopy(patch, options.Output,
                                      [&](const std::string& copy) { CheckWritten(copy, options.Name, fresh); });
    } else {
      failing = patch.ImagePath;
      report = disc::ApplyPatch(patch, options.UndoFile, [&] { CheckWritten(options.Image, options.Name, fresh); });
    }

    const std::string target = options.Output.empty() ? patch.ImagePath : options.Output;
    if (report.BytesWritten == 0) {
      std::cout << options.Name << " in " << target << " holds NEW already; nothing written\n";
      return ExitOk;
    }
    std::cout << "replaced " << options.Name << " in " << target << ": " << fresh.size() << " bytes";
    if (patch.SectorSize == disc::RawSectorSize) {
      std::cout << " in sectors " << report.FirstSector << " to " << report.FirstSector + report.SectorsTouched - 1
                << " (" << rtl::CountOf(report.SectorsTouched, "sector", "sectors") << ", "
                << report.SectorsRecoded << " with EDC and ECC computed again)";
    } else {
      std::cout << " (" << (patch.SectorSize ? "an ISO image" : "a plain file") << ": no sector codes)";
    }
    std::cout << "\n";
    if (!report.UndoPath.empty())
      std::cout << "the old bytes are in " << report.UndoPath << "; to put them back: timkit replace --undo "
                << report.UndoPath << "\n";
  } catch (const disc::EPatchFailed& e) {
    // What became of the image is said with the reason; the edge reports it.
    const std::string outcome = e.State == disc::TImageState::Unchanged
                                    ? "; the file is unchanged"
                                    : "; the file was changed: put it back with timkit replace --undo " + e.UndoPath;
    throw EToolError(e.Path().empty() ? failing : e.Path(), e.what() + outcome, e.Errno());
  } catch (const EToolError& e) {
    throw EToolError(e.Path().empty() ? failing : e.Path(), std::string(e.what()) + "; nothing changed", e.Errno());
  }
  return ExitOk;
}

}  // namespace

TCommand SetupReplaceCommand(CLI::App& timkit) {
  auto options = std::make_shared<TOptions>();
  CLI::App* app = timkit.add_subcommand(
      "replace",
      "Write a TIM (or a PNG imported onto the TIM there) back where timkit scan found it, in a disc image or game "
      "file; the old bytes are saved first.");
  app->add_option("IMAGE", options->Image, "Disc image (.bin, .cue, ISO 9660, CHD) or game file");
  app->add_option("NAME", options->Name, "Where, as timkit scan names it: DATA/TEX.BIN@0x800, sector-000023@0x1f0");
  app->add_option("NEW", options->New, "The new TIM file, or a PNG edited from the TIM there");
  app->add_flag("--force", options->Force,
                "Write a TIM of another shape or frame-buffer place, as long as it takes the same bytes");
  app->add_option("--undo-file", options->UndoFile,
                  "Where the old bytes go (default IMAGE.undo, then IMAGE.undo.2, ...); never overwritten")
      ->type_name("FILE");
  app->add_option("-o,--output", options->Output,
                  "Write a patched copy to FILE and leave IMAGE as it is; from a CHD, FILE is GAME.cue and GAME.bin is "
                  "written beside it")
      ->type_name("FILE");
  CLI::Option* clut = app->add_option("--clut", options->Clut,
                                      "With a PNG: the palette it was made with, from 0; without it, 0, or the "
                                      "palette whose colours the PNG shows")
                           ->type_name("N");
  app->add_flag("--nearest", options->Nearest,
                "With a PNG: colours the palette lacks take its nearest entries (each said) instead of being refused");
  AddAlphaOption(*app, options->Alpha, "With a PNG: the --alpha rule it was made with: none, black or stp");
  app->add_option("--undo", options->Undo, "Put back the bytes UNDO saved, into the image it names (or IMAGE)")
      ->type_name("UNDO");

  return {app, [options, clut] {
            options->ClutGiven = clut->count() > 0;
            if (!options->Undo.empty()) {
              if (!options->Name.empty() || !options->Output.empty() || !options->UndoFile.empty() || options->Force)
                return UsageError("replace", "--undo takes only the undo file, and the image if it has moved");
              return RunUndo(*options);
            }
            if (options->New.empty()) return UsageError("replace", "replace takes IMAGE NAME NEW, or --undo UNDO");
            if (!options->Output.empty() && !options->UndoFile.empty())
              return UsageError("replace", "--output leaves IMAGE as it is: there is nothing to undo");
            return RunReplace(*options);
          }};
}

}  // namespace timkit
