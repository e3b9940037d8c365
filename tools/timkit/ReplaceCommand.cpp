// timkit replace IMAGE NAME NEW: a TIM put back where timkit scan found it,
// in a disc image or game file, with the sectors' codes computed again and
// the old bytes saved first; timkit replace IMAGE --from DIR puts back every
// edited file of a folder extract wrote; --patch OUT writes a patch instead;
// timkit replace --undo UNDO puts the old bytes back.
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
#include "patch/PatchFile.h"
#include "rtl/Cpu.h"
#include "scan/Scanner.h"
#include "rtl/Words.h"
#include "tools/timkit/Commands.h"
#include "tools/timkit/PngImport.h"

namespace timkit {

namespace {

using rtl::EToolError;

struct TOptions {
  std::string Image, Name, New;
  std::string Undo;      // --undo: put an image back instead
  std::string UndoFile;  // --undo-file: where the old bytes go
  std::string Output;    // --output: patch a copy instead
  std::string From;      // --from: every edited file of a folder extract wrote
  std::string PatchOut;  // --patch: write a patch and leave IMAGE as it is
  std::string Description;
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
    const encode::TPicture picture = ReadPngForImport(options.New);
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

int RunUndo(const TOptions& options) {
  TFailures failures;
  failures.Run(options.Undo, [&] {
    const disc::TUndoReport report = disc::UndoPatch(options.Undo, options.Image, options.Force);
    if (report.AlreadyOriginal)
      std::cout << report.ImagePath << " holds its original bytes already; nothing to put back\n";
    else
      std::cout << "put back " << rtl::CountOf(report.Bytes, "byte", "bytes") << " in "
                << rtl::CountOf(report.Regions, "place", "places") << " of " << report.ImagePath << " from "
                << options.Undo << (report.Torn ? " (the write it undoes had stopped part way)" : "") << "\n";
  });
  return failures.Status();
}

// One texture to put back: NAME, the file its new picture comes from, and
// where its bytes go.
struct TTexture {
  std::string Name, File;
  std::vector<std::uint8_t> Fresh;
  disc::TByteMap Map;
  bool Unchanged = false;  // the image holds it already
};

// Reads NEW for NAME and checks it fits the TIM there: the work of one
// texture, before anything is written. Throws EToolError; `failing` names
// the file at fault.
TTexture PrepareTexture(const disc::TInput& input, const TOptions& options, std::string& failing) {
  failing = options.Image;
  const TFound found = FindName(input, options.Name);
  const disc::TByteSource& source = *found.Stream->Source;
  std::vector<std::uint8_t> old;
  if (found.Hit.Size < scan::PromisedBytes(found.Hit.Layout) ||
      scan::ReadHitBytes(source, found.Hit, old) != scan::THitRead::Whole)
    throw EToolError(options.Name + ": the TIM there is cut short or larger than " +
                     std::to_string(decode::MaxTimFileBytes) + " bytes; it cannot be replaced whole");

  failing = options.New;
  TTexture texture;
  texture.Name = options.Name;
  texture.File = options.New;
  texture.Fresh = ReadNew(options, old);
  const std::vector<std::uint8_t>& fresh = texture.Fresh;
  const decode::TTimReadResult read = decode::ReadTimLayout({fresh.data(), fresh.size()});
  if (read.Status != decode::TTimStatus::Ok) throw EToolError(decode::TimStatusReason(read));
  if (read.Picture.FileSize != fresh.size())
    throw EToolError("NEW holds " + std::to_string(fresh.size()) + " bytes but its TIM takes " +
                     std::to_string(read.Picture.FileSize));
  CheckFit(found.Hit.Layout, old.size(), read.Picture, fresh.size(), options.Force);
  texture.Unchanged = fresh == old;

  failing = options.Image;
  texture.Map = disc::MapStreamBytes(*found.Stream, found.Hit.Offset, fresh.size());
  std::uint64_t mapped = 0;
  for (disc::TBytePiece& p : texture.Map.Pieces) {
    mapped += p.Size;
    p.Offset -= found.Hit.Offset;  // from here on: into Fresh
  }
  if (mapped != fresh.size()) throw EToolError(options.Name + ": cannot be written back");
  return texture;
}

// What extract wrote in DIR: NAME.tim, NAME.png, and with --all-cluts
// NAME.clutN.png, the palette it was made with.
struct TFolderFile {
  std::string Path, Name;
  unsigned Clut = 0;
  bool HasClut = false;
};

std::vector<TFolderFile> ListFolder(const std::string& folder, std::vector<std::string>& skipped) {
  namespace fs = std::filesystem;
  std::vector<TFolderFile> files;
  std::error_code error;
  fs::recursive_directory_iterator it(folder, error), end;
  if (error) throw EToolError(error.message());
  for (; it != end; it.increment(error)) {
    if (error) throw EToolError(error.message());
    if (!it->is_regular_file()) continue;
    const std::string path = it->path().string();
    std::string relative = it->path().lexically_relative(folder).generic_string();
    std::string extension = it->path().extension().string();
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (extension != ".tim" && extension != ".png") {
      skipped.push_back(path);
      continue;
    }
    TFolderFile file{path, relative.substr(0, relative.size() - extension.size())};
    const std::size_t clut = file.Name.rfind(".clut");
    if (extension == ".png" && clut != std::string::npos && clut > file.Name.rfind('@') &&
        file.Name.find_first_not_of("0123456789", clut + 5) == std::string::npos && clut + 5 < file.Name.size()) {
      file.Clut = static_cast<unsigned>(std::stoul(file.Name.substr(clut + 5)));
      file.HasClut = true;
      file.Name.resize(clut);
    }
    files.push_back(std::move(file));
  }
  std::sort(files.begin(), files.end(), [](const TFolderFile& a, const TFolderFile& b) { return a.Path < b.Path; });
  return files;
}

// Every texture of DIR whose picture differs from what is at its NAME, each
// file checked; any failure is reported and fails the whole, before a byte
// is written.
bool PrepareFolder(const disc::TInput& input, const TOptions& options, std::vector<TTexture>& textures,
                   std::size_t& unchanged) {
  std::vector<std::string> skipped;
  std::vector<TFolderFile> files;
  try {
    files = ListFolder(options.From, skipped);
  } catch (const EToolError& e) {
    ReportError(options.From, e.what());
    return false;
  }
  for (const std::string& path : skipped) std::cout << path << ": neither .tim nor .png; left out\n";
  if (files.empty()) {
    ReportError(options.From, "holds no .tim or .png file as timkit extract writes them");
    return false;
  }
  bool ok = true;
  for (const TFolderFile& file : files) {
    TOptions one = options;
    one.Name = file.Name;
    one.New = file.Path;
    if (file.HasClut) {
      one.Clut = file.Clut;
      one.ClutGiven = true;
    }
    std::string failing;  // the file, whatever PrepareTexture says
    try {
      TTexture texture = PrepareTexture(input, one, failing);
      if (texture.Unchanged) {
        ++unchanged;
        continue;
      }
      // The same picture edited alike in two files (a PNG of each palette) is written once.
      const auto same = std::find_if(textures.begin(), textures.end(),
                                     [&](const TTexture& other) { return other.Name == texture.Name; });
      if (same == textures.end()) textures.push_back(std::move(texture));
      else if (same->Fresh != texture.Fresh)
        throw EToolError("edited as " + same->File + " and as " + texture.File + " in two ways; keep one");
    } catch (const EToolError& e) {
      // The file is at fault whatever the step: its name is NAME.
      ReportError(file.Path, e.what());
      ok = false;
    }
  }
  return ok;
}

// The textures' bytes as one change of their image file, its pieces
// pointing into them: the textures outlive the patch. Refuses two
// textures that share bytes.
disc::TPatch PatchOf(const std::vector<TTexture>& textures) {
  disc::TPatch patch;
  patch.ImagePath = textures.front().Map.Path;
  patch.SectorSize = textures.front().Map.SectorSize;
  struct TSpan {
    std::uint64_t Begin, End;
    const std::string* Name;
  };
  std::vector<TSpan> spans;
  for (const TTexture& t : textures) {
    for (const disc::TBytePiece& p : t.Map.Pieces) {
      patch.Pieces.push_back({p.FileOffset, {}, {t.Fresh.data() + p.Offset, static_cast<std::size_t>(p.Size)}});
      spans.push_back({p.FileOffset, p.FileOffset + p.Size, &t.Name});
    }
  }
  std::sort(spans.begin(), spans.end(), [](const TSpan& a, const TSpan& b) { return a.Begin < b.Begin; });
  for (std::size_t i = 1; i < spans.size(); ++i)
    if (spans[i].Begin < spans[i - 1].End && spans[i].Name != spans[i - 1].Name)
      throw EToolError(*spans[i - 1].Name + " and " + *spans[i].Name + " share bytes; put back one of them");
  return patch;
}

// Fails the write when a TIM read back is not its new bytes.
void CheckAllWritten(const std::string& image, const std::vector<TTexture>& textures) {
  const disc::TInput again = disc::OpenInput(image);
  for (const TTexture& t : textures) {
    const TFound found = FindName(again, t.Name);
    std::vector<std::uint8_t> back;
    if (found.Hit.Size != t.Fresh.size() ||
        scan::ReadHitBytes(*found.Stream->Source, found.Hit, back) != scan::THitRead::Whole || back != t.Fresh)
      throw EToolError("the TIM read back at " + t.Name + " is not NEW");
  }
}

std::string SectorsLine(const disc::TPatch& patch, const disc::TPatchReport& report) {
  if (patch.SectorSize != disc::RawSectorSize)
    return std::string(" (") + (patch.SectorSize ? "an ISO image" : "a plain file") + ": no sector codes)";
  return " in sectors " + std::to_string(report.FirstSector) + " to " +
         std::to_string(report.FirstSector + report.SectorsTouched - 1) + " (" + rtl::CountOf(report.SectorsTouched, "sector", "sectors") + ", " + std::to_string(report.SectorsRecoded) +
         " with EDC and ECC computed again)";
}

// A CHD's disc as the .bin chdman extractcd writes, read as a patch's base;
// its faults name it.
class TImageSource : public disc::TByteSource {
public:
  explicit TImageSource(const disc::TImageBytes& bytes) : Bytes(bytes) {}
  std::size_t ReadAt(std::uint64_t offset, std::uint8_t* into, std::size_t count) const override {
    try {
      return Bytes.ReadAt(offset, into, count);
    } catch (const EToolError& e) {
      if (!e.Path().empty()) throw;
      throw EToolError(Bytes.Path(), e.what());
    }
  }

private:
  const disc::TImageBytes& Bytes;
};

std::string NamesOf(const std::vector<TTexture>& textures) {
  std::string names;
  for (const TTexture& t : textures) names += (names.empty() ? "" : ", ") + t.Name;
  return names;
}

int RunReplace(const TOptions& options) {
  std::string failing = options.Image;
  try {
    const disc::TInput input = disc::OpenInput(options.Image);
    const bool toCue = options.Output.size() > 4 && options.Output.compare(options.Output.size() - 4, 4, ".cue") == 0;
    if (input.Chd && options.Output.empty() && options.PatchOut.empty())
      throw EToolError("a CHD is not changed in place; write the patched disc as .bin and .cue with --output GAME.cue, "
                       "or a patch against the .bin that chdman extractcd gives with --patch OUT");
    if (input.Chd && !options.Output.empty() && !toCue)
      throw EToolError("from a CHD, --output names the cue sheet to write, GAME.cue, with GAME.bin beside it");
    std::vector<TTexture> textures;
    std::size_t unchanged = 0;
    if (options.From.empty()) {
      textures.push_back(PrepareTexture(input, options, failing));
    } else {
      if (!PrepareFolder(input, options, textures, unchanged)) {
        ReportError(options.Image, "nothing changed");
        return ExitFailed;
      }
      if (textures.empty()) {
        std::cout << "every texture in " << options.From << " is as " << options.Image << " holds it ("
                  << unchanged << "); nothing written\n";
        return ExitOk;
      }
    }
    failing = options.Image;
    disc::TPatch patch = PatchOf(textures);
    patch.WriteReadOnly = options.Force;
    std::uint64_t bytes = 0;
    for (const TTexture& t : textures) bytes += t.Fresh.size();

    if (!options.PatchOut.empty()) {
      failing = options.PatchOut;
      std::error_code same;
      if (std::filesystem::equivalent(options.PatchOut, patch.ImagePath, same) ||
          std::filesystem::equivalent(options.PatchOut, options.Image, same))
        throw EToolError("is the image itself; --patch writes the patch beside it");
      std::uint64_t size = 0;
      const std::string description = options.Description.empty() ? NamesOf(textures) : options.Description;
      if (input.Chd) {
        // Checked whole, as a scan does, in the same read that takes the
        // bytes the patch is made against; the patch is written after.
        patch::FormatOfOutput(options.PatchOut);
        disc::TChdWholeRead whole(*input.Chd, std::min(rtl::UsableCores(), 8u));
        const TImageSource base(*input.Chd);
        size = patch::WritePatchOfPieces(patch, base, input.Chd->Size(), options.PatchOut, description, [&] {
          try {
            whole.Finish();
          } catch (const EToolError& e) {
            throw EToolError(options.Image, e.what());
          }
        });
      } else {
        const auto image = std::make_shared<const rtl::TInputFile>(patch.ImagePath);
        const disc::TFileRegion base(image, 0, image->Size());
        size = patch::WritePatchOfPieces(patch, base, image->Size(), options.PatchOut, description);
      }
      for (const TTexture& t : textures) std::cout << "patch of " << t.Name << ": " << t.Fresh.size() << " bytes\n";
      std::cout << "wrote " << options.PatchOut << " (" << patch::FormatName(patch::FormatOfOutput(options.PatchOut))
                << ", " << size << " bytes): " << rtl::CountOf(textures.size(), "texture", "textures")
                << " against " << (input.Chd ? "the .bin chdman extractcd gives of " + options.Image : patch.ImagePath)
                << ", which is unchanged\n";
      return ExitOk;
    }

    disc::TPatchReport report;
    if (input.Chd) {
      // The disc as chdman extractcd writes it, patched on its way out and
      // checked whole as it is read, as a scan does.
      failing = options.Output;
      const std::string bin = options.Output.substr(0, options.Output.size() - 4) + ".bin";
      report = disc::WriteExtractedImage(*input.Chd, patch, bin,
                                         [&](const std::string& copy) { CheckAllWritten(copy, textures); },
                                         std::min(rtl::UsableCores(), 8u));
      const std::string cue = input.Chd->CueSheet(std::filesystem::path(bin).filename().string());
      rtl::WriteWholeFile(options.Output, std::vector<std::uint8_t>(cue.begin(), cue.end()));
    } else if (!options.Output.empty()) {
      failing = options.Output;
      report = disc::ApplyPatchToCopy(patch, options.Output,
                                      [&](const std::string& copy) { CheckAllWritten(copy, textures); });
    } else {
      failing = patch.ImagePath;
      report = disc::ApplyPatch(patch, options.UndoFile, [&] { CheckAllWritten(options.Image, textures); });
    }

    const std::string target = options.Output.empty() ? patch.ImagePath : options.Output;
    if (report.BytesWritten == 0) {
      std::cout << NamesOf(textures) << " in " << target << " holds NEW already; nothing written\n";
      return ExitOk;
    }
    if (options.From.empty()) {
      std::cout << "replaced " << options.Name << " in " << target << ": " << bytes << " bytes"
                << SectorsLine(patch, report) << "\n";
    } else {
      for (const TTexture& t : textures)
        std::cout << "replaced " << t.Name << ": " << t.Fresh.size() << " bytes from " << t.File << "\n";
      std::cout << "replaced " << rtl::CountOf(textures.size(), "texture", "textures") << " in "
                << target << ", " << unchanged << " unchanged: " << bytes << " bytes" << SectorsLine(patch, report)
                << "\n";
    }
    PrintUndoHint(report.UndoPath);
  } catch (const disc::EPatchFailed& e) {
    ReportWriteFailure(failing, e);
    return ExitFailed;
  } catch (const EToolError& e) {
    throw EToolError(e.Path().empty() ? failing : e.Path(), std::string(e.what()) + "; nothing changed", e.Errno());
  }
  return ExitOk;
}

}  // namespace

TCommandRun SetupReplaceCommand(CLI::App* app) {
  auto options = std::make_shared<TOptions>();
  app->add_option("IMAGE", options->Image, "Disc image (.bin, .cue, ISO 9660, CHD) or game file");
  app->add_option("NAME", options->Name, "Where, as timkit scan names it: DATA/TEX.BIN@0x800, sector-000023@0x1f0");
  app->add_option("NEW", options->New, "The new TIM file, or a PNG edited from the TIM there");
  app->add_flag("--force", options->Force,
                "Write a TIM of another shape or frame-buffer place, as long as it takes the same bytes; write "
                "into an image no one may write (read-only)");
  AddUndoFileOption(*app, options->UndoFile);
  AddPatchedCopyOption(*app, options->Output);
  CLI::Option* clut = app->add_option("--clut", options->Clut,
                                      "With a PNG: the palette it was made with, from 0; without it, 0, or the "
                                      "palette whose colours the PNG shows")
                           ->type_name("N");
  app->add_flag("--nearest", options->Nearest,
                "With a PNG: colours the palette lacks take its nearest entries (each said) instead of being refused");
  AddAlphaOption(*app, options->Alpha, "With a PNG: the --alpha rule it was made with: none, black or stp");
  app->add_option("--from", options->From,
                  "Put back every file of DIR, as timkit extract wrote it, whose picture differs from the image's")
      ->type_name("DIR");
  app->add_option("--patch", options->PatchOut,
                  "Leave IMAGE as it is and write a patch to OUT that makes the change: .ppf, .xdelta or .vcdiff")
      ->type_name("OUT");
  app->add_option("--description", options->Description, "With --patch to a .ppf: its description (default: the NAMEs)")
      ->type_name("TEXT");
  app->add_option("--undo", options->Undo, "Put back the bytes UNDO saved, into the image it names (or IMAGE)")
      ->type_name("UNDO");

  return [options, clut] {
    options->ClutGiven = clut->count() > 0;
    if (!options->Undo.empty()) {
      if (!options->Name.empty() || !options->Output.empty() || !options->UndoFile.empty() ||
          !options->From.empty() || !options->PatchOut.empty())
        return UsageError("replace", "--undo takes only the undo file, and the image if it has moved");
      return RunUndo(*options);
    }
    if (!options->From.empty() && !options->Name.empty())
      return UsageError("replace", "--from DIR takes the NAMEs from its files' names: give IMAGE alone");
    if (options->From.empty() && options->New.empty())
      return UsageError("replace", "replace takes IMAGE NAME NEW, IMAGE --from DIR, or --undo UNDO");
    if (!options->PatchOut.empty() && (!options->Output.empty() || !options->UndoFile.empty()))
      return UsageError("replace", "--patch leaves IMAGE as it is and writes only the patch");
    if (!options->Output.empty() && !options->UndoFile.empty())
      return UsageError("replace", "--output leaves IMAGE as it is: there is nothing to undo");
    return RunReplace(*options);
  };
}

}  // namespace timkit
