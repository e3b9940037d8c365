// timkit patch make ORIGINAL MODIFIED OUT, patch info PATCH [--image IMAGE],
// patch apply IMAGE PATCH: mods shared as PPF or VCDIFF (xdelta3) patches,
// made from two images, shown, and applied with replace's undo file.
#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>

#include "disc/Chd.h"
#include "disc/Disc.h"
#include "disc/Patch.h"
#include "disc/SectorCodes.h"
#include "disc/Sectors.h"
#include "patch/PatchFile.h"
#include "rtl/Cpu.h"
#include "rtl/HugePages.h"
#include "rtl/Words.h"
#include "scan/ScanInput.h"
#include "tools/timkit/Commands.h"

namespace timkit {

namespace {

using rtl::EToolError;

// Makes, describes and applies PPF and VCDIFF patches. The three subcommands share one options
// struct, and the returned callable runs the one that was parsed. Info and apply both have the
// patch worked out against the image as a list of pieces, byte runs at file offsets; info looks up
// which TIMs they touch, and apply writes them in place with an undo file or into a copy. A CHD
// takes a path of its own and comes out as .bin and .cue. Make and apply keep a variable naming
// the file to blame, which their catch blocks print.
struct TOptions {
  std::string Original, Modified, Out, Description;  // make
  std::string Patch, Image;                          // info, apply
  std::string Output, UndoFile;                      // apply
  bool FixCodes = false;
  bool Json = false;  // info
};

// The file a patch changes: IMAGE itself, or the one track file its cue
// sheet names; and whether it holds raw sectors.
struct TImageFile {
  std::string Path;
  bool Raw = false;
};

// Opens the image only to learn its kind and gives back a path, since the patch and code-counting
// functions open the file themselves.
TImageFile ImageFileOf(const std::string& image) {
  const disc::TInput input = disc::OpenInput(image);
  TImageFile file{image, input.Kind == disc::TInputKind::RawImage};
  if (input.Kind == disc::TInputKind::CueSheet) {
    // A patch's offsets count from the start of one file, so with several tracks it would be
    // unclear which of them they mean.
    if (input.Files.size() != 1) throw EToolError("its cue sheet names more than one file; give the one to patch");
    file.Path = input.Files[0]->Path();
    // For a cue sheet's track the size decides: a whole number of raw sectors counts as raw. With
    // 2352-byte sectors, 4704 bytes are raw, while 4096 bytes, two sectors of 2048, are not.
    file.Raw = input.Files[0]->Size() % disc::RawSectorSize == 0;
  }
  return file;
}

// Compares device and inode instead of text, so a symbolic link, a hard link or another spelling
// of the path is recognised. If either path cannot be looked up the answer is false, which is what
// an output that does not exist yet gives.
bool SameFile(const std::string& a, const std::string& b) {
  struct stat x, y;
  return ::stat(a.c_str(), &x) == 0 && ::stat(b.c_str(), &y) == 0 && x.st_dev == y.st_dev && x.st_ino == y.st_ino;
}

// Of the raw sectors whose bytes the pieces change, how many there are and
// how many hold EDC or ECC that do not match their bytes once the pieces
// are written.
struct TCodeCount {
  std::uint64_t Touched = 0, Wrong = 0;
};

// Works in three steps: finds the sectors the pieces cover, lays the pieces over a copy of them in
// memory, and has the codes checked in the sectors that came out different. The pieces must be
// sorted by offset. The image is only read, so this has to run before the patch is written to it.
TCodeCount CountStaleCodes(const std::string& path, const std::vector<disc::TPatchPiece>& pieces) {
  const rtl::TInputFile image(path);
  // The sectors each run of pieces covers, [first, end), each sector once.
  struct TRun {
    std::uint64_t First, End;
  };
  std::vector<TRun> runs;
  std::uint64_t next = 0;  // the first sector not yet looked at
  std::size_t bytes = 0;
  for (const disc::TPatchPiece& piece : pieces) {
    // Needed for the line that computes end as well: an empty piece at offset 0 would make its
    // minus one wrap round to a huge number.
    if (piece.Size() == 0) continue;
    const std::uint64_t first = std::max(next, piece.FileOffset / disc::RawSectorSize);
    // One past the sector that holds the piece's last byte. With 2352-byte sectors, 10 bytes at
    // offset 2350 end at byte 2359, so first is 0 and end is 2.
    const std::uint64_t end = (piece.FileOffset + piece.Size() - 1) / disc::RawSectorSize + 1;
    // As first is never below next, a piece that lies wholly in sectors already taken is dropped,
    // and one that only begins in them adds just the sectors after them.
    if (first >= end) continue;
    next = end;
    runs.push_back({first, end});
    bytes += static_cast<std::size_t>(end - first) * disc::RawSectorSize;
  }
  // Each run read at once, before and after, into one mapping: fresh pages
  // cost more to fault in one by one than the check of their sectors.
  rtl::THugePages memory(std::max<std::size_t>(1, 2 * bytes));
  // The first half of the mapping holds the sectors as they are, the second half as patched. No
  // part is used again for a later run, because changed keeps pointers into the second half until
  // the codes are counted at the end.
  std::uint8_t* before = memory.Data();
  std::uint8_t* after = before + bytes;
  std::vector<const std::uint8_t*> changed;
  std::size_t piece = 0;  // the first that may reach into the run
  for (const TRun& run : runs) {
    const std::uint64_t at = run.First * disc::RawSectorSize;
    const std::size_t wanted = static_cast<std::size_t>(run.End - run.First) * disc::RawSectorSize;
    // The read may come short at the end of the file; dividing and multiplying keeps whole sectors
    // only, so 5000 bytes read count as 2 * 2352 = 4704.
    const std::size_t size = image.ReadAt(at, before, wanted) / disc::RawSectorSize * disc::RawSectorSize;  // a partial last sector
    std::memcpy(after, before, size);
    // Every piece that reaches into these sectors, the sorted pieces from here on.
    while (piece < pieces.size() && pieces[piece].FileOffset + pieces[piece].Size() <= at) ++piece;
    // j runs ahead while piece stays where it is: a piece that starts in the last sector of this
    // run may go on into the next run, and has to be found again there.
    for (std::size_t j = piece; j < pieces.size() && pieces[j].FileOffset < at + size; ++j) {
      // b and e clip the piece to this run. For a run at 2352 and a piece of 10 bytes at 2350, b
      // is 2352 and e is 2360, so 8 bytes, from index 2 of the piece's data, go to the start of
      // the run.
      const std::uint64_t b = std::max(at, pieces[j].FileOffset);
      const std::uint64_t e = std::min(at + size, pieces[j].FileOffset + pieces[j].Size());
      if (b < e) std::memcpy(after + (b - at), pieces[j].Data() + (b - pieces[j].FileOffset), e - b);
    }
    for (std::size_t s = 0; s < size; s += disc::RawSectorSize)
      if (std::memcmp(after + s, before + s, disc::RawSectorSize) != 0)  // else bytes between changes, written as they are
        changed.push_back(after + s);
    // Steps by what was asked for, not by what was read, because the mapping was sized from the
    // same numbers; a short read just leaves a gap that is not looked at.
    before += wanted;
    after += wanted;
  }
  return {changed.size(), disc::CountWrongSectorCodes(changed)};
}

// The NAMEs of the TIMs timkit scan lists in `image` whose bytes the
// pieces (of the file `path`) touch.
std::vector<std::string> TouchedNames(const std::string& image, const std::vector<disc::TPatchPiece>& pieces) {
  const disc::TInput input = disc::OpenInput(image);
  std::vector<std::string> names;
  scan::TScanCounts counts;
  // True if a piece overlaps the range. Two candidates are enough while the pieces are sorted and
  // do not overlap: the first that starts after begin, and the one before it. With pieces of 50
  // bytes at 100 and at 300, the range from 140 to 160 misses the one at 300, but the one before
  // ends at 150, past 140, so the range is touched.
  const auto touches = [&](std::uint64_t begin, std::uint64_t size) {
    const auto it = std::upper_bound(pieces.begin(), pieces.end(), begin,
                                     [](std::uint64_t o, const disc::TPatchPiece& p) { return o < p.FileOffset; });
    if (it != pieces.end() && it->FileOffset < begin + size) return true;
    return it != pieces.begin() && std::prev(it)->FileOffset + std::prev(it)->Size() > begin;
  };
  // The false here is the place where extract passes its --all option, so hits of low confidence
  // stay out of the list.
  scan::ScanInput(input, false, counts, [&](const scan::TFoundHit& found) {
    // A hit's offset counts within its stream, whereas the pieces count within the file, and one
    // hit may lie in several places of the file. The map translates it before the two are
    // compared.
    const disc::TByteMap map = disc::MapStreamBytes(*found.Stream, found.Hit.Offset, found.Hit.Size);
    for (const disc::TBytePiece& p : map.Pieces)
      if (touches(p.FileOffset, p.Size)) {
        // Leaves the loop after the first overlap, so a TIM touched in several places is listed
        // once.
        names.push_back(found.Name);
        break;
      }
  });
  return names;
}

int RunMake(const TOptions& o) {
  std::string failing = o.Out;
  try {
    if (SameFile(o.Out, o.Original) || SameFile(o.Out, o.Modified))
      throw EToolError("is the image itself, one of the two; a patch is never written over its input");
    // Without a slash find_last_of gives npos, and npos + 1 wraps to 0, so the whole string is
    // kept: mods/new.bin and new.bin both give new.bin.
    const std::string description =
        o.Description.empty() ? o.Modified.substr(o.Modified.find_last_of('/') + 1) : o.Description;
    const patch::TMadePatch made = patch::MakePatchFile(o.Original, o.Modified, o.Out, description);
    std::cout << "wrote " << o.Out << " (" << patch::FormatName(patch::FormatOfOutput(o.Out)) << ", " << made.PatchBytes
              << " bytes): " << rtl::CountOf(made.ChangedBytes, "byte", "bytes") << " changed in " << rtl::CountOf(made.Regions, "place", "places");
    // The block check belongs to PPF, so nothing is said about it for a VCDIFF output.
    if (patch::FormatOfOutput(o.Out) != patch::TFormat::Vcdiff)
      std::cout << (made.BlockCheck ? ", block check on" : ", no block check (the image is too small for one)");
    std::cout << "\n";
  } catch (const EToolError& e) {
    ReportError(failing, e.what());
    return ExitFailed;
  }
  return ExitOk;
}

// What a patch does to an image: checked against it, and the TIMs it touches.
struct TOnImage {
  patch::TPatchedImage Result;
  std::vector<std::string> Names;
};

// The patch is worked out against the data file, but the scan for TIMs is given the image as the
// user named it, so that a cue sheet is read as a disc. The names need the finished pieces, hence
// the second step. Nothing is written.
TOnImage PatchOnImage(const patch::TPatchFile& p, const std::string& image) {
  const TImageFile file = ImageFileOf(image);
  TOnImage on{patch::PatchImage(p, file.Path, false), {}};
  on.Names = TouchedNames(image, on.Result.Pieces);
  return on;
}

void PrintInfo(const TOptions& o, const patch::TPatchFile& p) {
  std::cout << o.Patch << ": " << patch::FormatName(p.Format) << ", " << p.Bytes.size() << " bytes\n";
  if (p.Format == patch::TFormat::Vcdiff) {
    if (!p.Vcdiff.AppHeader.empty()) std::cout << "  names:       " << p.Vcdiff.AppHeader << "\n";
    std::cout << "  windows:     " << p.Vcdiff.Windows << ", " << p.Vcdiff.Checksummed << " with an Adler-32\n"
              << "  makes:       " << p.Vcdiff.TargetBytes << " bytes, " << p.Vcdiff.AddedBytes
              << " of them brought by the patch\n";
    if (!p.Vcdiff.Secondary.empty()) std::cout << "  compressor:  " << p.Vcdiff.Secondary << "\n";
  } else {
    std::uint64_t bytes = 0;
    for (const patch::TPpfRecord& r : p.Ppf.Records) bytes += r.Bytes.size();
    std::cout << "  description: " << p.Ppf.Description << "\n"
              << "  records:     " << p.Ppf.Records.size() << ", " << bytes << " bytes\n";
    // The first records, where they write; a patch of a disc may hold thousands.
    constexpr std::size_t Shown = 10;
    for (std::size_t i = 0; i < std::min(Shown, p.Ppf.Records.size()); ++i) {
      char line[64];
      std::snprintf(line, sizeof line, "    at 0x%llx, %zu bytes\n",
                    static_cast<unsigned long long>(p.Ppf.Records[i].Offset), p.Ppf.Records[i].Bytes.size());
      std::cout << line;
    }
    // The test also protects the subtraction, which is unsigned and would wrap for a short list.
    // Twelve records give ten lines and "and 2 more".
    if (p.Ppf.Records.size() > Shown) std::cout << "    and " << p.Ppf.Records.size() - Shown << " more\n";
    // Starts out as the text for a patch without a check and is overwritten only when there is
    // one.
    char check[48] = "none";
    if (p.Ppf.BlockCheck)
      std::snprintf(check, sizeof check, "1024 bytes at 0x%llx", static_cast<unsigned long long>(p.Ppf.BlockOffset));
    std::cout << "  block check: " << check << "\n";
    // Each of these two facts is printed for one PPF version alone: the image size for version 2,
    // the undo data for version 3.
    if (p.Ppf.Version == 2) std::cout << "  made from:   an image of " << p.Ppf.ImageSize << " bytes\n";
    if (p.Ppf.Version == 3) std::cout << "  undo data:   " << (p.Ppf.Undo ? "yes" : "no") << "\n";
    if (!p.Ppf.FileId.empty()) std::cout << "  FILE_ID.DIZ:\n" << p.Ppf.FileId << "\n";
  }
}

void PrintOnImage(const TOptions& o, const TOnImage& on) {
  const patch::TPatchedImage& result = on.Result;
  std::cout << "  on " << o.Image << ": " << rtl::CountOf(result.ChangedBytes, "byte", "bytes") << " change, written in "
            << rtl::CountOf(result.Pieces.size(), "run", "runs");
  // An empty CheckedBy means that the patch brought nothing to compare the image with, and the
  // line says so instead of leaving it open.
  std::cout << (result.CheckedBy.empty() ? " (the patch carries no check of the image)"
                                         : " (made for it, by " + result.CheckedBy + ")")
            << "\n";
  std::cout << "  touches " << rtl::CountOf(on.Names.size(), "TIM", "TIMs") << (on.Names.empty() ? "\n" : ":\n");
  for (const std::string& name : on.Names) std::cout << "    " << name << "\n";
}

// The same facts for scripts: every record, not only the first ones.
nlohmann::json InfoJson(const TOptions& o, const patch::TPatchFile& p, const TOnImage* on) {
  // These four keys come first for either format; the branches below add those of the one at hand.
  // A null on means that no image was given.
  nlohmann::json j = {{"file", o.Patch},
                      {"format", patch::FormatName(p.Format)},
                      {"bytes", p.Bytes.size()},
                      {"description", p.Description()}};
  if (p.Format == patch::TFormat::Vcdiff) {
    j["windows"] = p.Vcdiff.Windows;
    j["checksummed_windows"] = p.Vcdiff.Checksummed;
    j["target_bytes"] = p.Vcdiff.TargetBytes;
    j["added_bytes"] = p.Vcdiff.AddedBytes;
    // Null stands for something the patch does not have, so a script need not tell an empty string
    // from a missing one. The PPF fields below follow the same rule.
    j["compressor"] = p.Vcdiff.Secondary.empty() ? nlohmann::json() : nlohmann::json(p.Vcdiff.Secondary);
  } else {
    nlohmann::json records = nlohmann::json::array();
    std::uint64_t bytes = 0;
    for (const patch::TPpfRecord& r : p.Ppf.Records) {
      records.push_back({{"offset", r.Offset}, {"bytes", r.Bytes.size()}});
      bytes += r.Bytes.size();
    }
    j["records"] = records;
    j["record_bytes"] = bytes;
    j["block_check"] = p.Ppf.BlockCheck ? nlohmann::json{{"offset", p.Ppf.BlockOffset}, {"bytes", patch::PpfBlockBytes}}
                                        : nlohmann::json();
    j["image_size"] = p.Ppf.Version == 2 ? nlohmann::json(p.Ppf.ImageSize) : nlohmann::json();
    j["undo_data"] = p.Ppf.Undo;
    j["file_id"] = p.Ppf.FileId.empty() ? nlohmann::json() : nlohmann::json(p.Ppf.FileId);
  }
  // Without --image this key is left out altogether, unlike the fields above that turn null.
  if (on)
    j["image"] = {{"file", o.Image},
                  {"changed_bytes", on->Result.ChangedBytes},
                  {"runs", on->Result.Pieces.size()},
                  {"checked_by", on->Result.CheckedBy.empty() ? nlohmann::json() : nlohmann::json(on->Result.CheckedBy)},
                  {"touches", on->Names}};
  return j;
}

int RunInfo(const TOptions& o) {
  std::string error;
  TFailures failures;
  const bool shown = failures.Run(
      o.Patch,
      [&] {
        const patch::TPatchFile p = patch::ReadPatchFile(o.Patch);
        // Text about the patch is printed before the image is opened, so it is still shown if the
        // image then fails. JSON has to wait, as it is one object that includes the image's part.
        if (!o.Json) PrintInfo(o, p);
        std::optional<TOnImage> on;
        if (!o.Image.empty()) on = PatchOnImage(p, o.Image);
        if (o.Json) std::cout << InfoJson(o, p, on ? &*on : nullptr).dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";  // names need not be UTF-8
        else if (on) PrintOnImage(o, *on);
      },
      &error);
  // Printing is the last step of the JSON path, so after a failure nothing has gone out yet and
  // this object is the only output.
  if (!shown && o.Json)
    std::cout << nlohmann::json{{"file", o.Patch}, {"error", error}}.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
  return failures.Status();
}

// A CHD is never changed in place: its disc is written out patched, as the
// .bin and .cue chdman extractcd gives, with the codes of every sector the
// patch touched made right (chdman keeps only sectors whose codes are).
int ApplyToChd(const TOptions& o, const disc::TChdImage& chd) {
  std::string failing = o.Image;
  // The name must be longer than the suffix, so ".cue" alone does not pass, and the length test
  // keeps size() - 4 from wrapping. Case counts: GAME.CUE is refused.
  const bool toCue = o.Output.size() > 4 && o.Output.compare(o.Output.size() - 4, 4, ".cue") == 0;
  try {
    if (!toCue)
      throw EToolError("a CHD is not changed in place; write the patched disc as .bin and .cue with --output GAME.cue");
    // From here on errors are blamed on the patch, and further down on the output; the variable
    // has to move ahead of each step it stands for.
    failing = o.Patch;
    const patch::TPatchFile p = patch::ReadPatchFile(o.Patch);
    patch::TPatchedImage result = patch::PatchImage(p, chd, false);
    for (const std::string& note : result.Notes) std::cout << o.Patch << ": " << note << "\n";
    disc::TPatch change;
    change.ImagePath = o.Image;
    // Set without a condition here, whereas RunApply passes 0 unless --fix-codes is given. A
    // sector size is what asks for the codes to be computed again.
    change.SectorSize = chd.SectorSize();
    // Only the pieces are moved out. The byte count and the check's name stay in result for the
    // message at the end.
    change.Pieces = std::move(result.Pieces);
    failing = o.Output;
    // The toCue test has made sure of the four characters cut off here: out/GAME.cue gives
    // out/GAME.bin.
    const std::string bin = o.Output.substr(0, o.Output.size() - 4) + ".bin";
    // Checked whole as it is written out: nothing is renamed into place
    // before every hunk and the SHA-1 are found good.
    const disc::TPatchReport report = disc::WriteExtractedImage(chd, change, bin, {}, std::min(rtl::UsableCores(), 8u));
    // The sheet names the .bin without its folder, as the two lie side by side. It is written
    // after the .bin is complete, so a failed extraction leaves no new sheet behind.
    const std::string cue = chd.CueSheet(std::filesystem::path(bin).filename().string());
    rtl::WriteWholeFile(o.Output, std::vector<std::uint8_t>(cue.begin(), cue.end()));
    std::cout << "wrote " << bin << " and " << o.Output << ": the disc of " << o.Image << " patched with " << o.Patch
              << " (" << patch::FormatName(p.Format) << "), " << rtl::CountOf(result.ChangedBytes, "byte", "bytes") << " changed in "
              << rtl::CountOf(report.SectorsTouched, "sector", "sectors") << "; "
              << (result.CheckedBy.empty() ? "the patch carries no check that it was made for this image"
                                           : "made for this image, by " + result.CheckedBy)
              << "\n";
  } catch (const EToolError& e) {
    // A path carried by the error itself is closer to the cause than failing, which only tells the
    // step that was under way.
    ReportError(e.Path().empty() ? failing : e.Path(), std::string(e.what()) + "; nothing changed");
    return ExitFailed;
  }
  return ExitOk;
}

int RunApply(const TOptions& o) {
  std::string failing = o.Image;
  try {
    {
      // The surrounding braces close this input before the image is opened again or written to.
      // The CHD is handed over inside them, because it belongs to input.
      const disc::TInput input = disc::OpenInput(o.Image);
      if (input.Chd) return ApplyToChd(o, *input.Chd);
    }
    const TImageFile file = ImageFileOf(o.Image);
    // Compared with the resolved path, since for a cue sheet the file to be patched is the track
    // it names.
    if (!o.Output.empty() && SameFile(o.Output, file.Path))
      throw EToolError("--output names the image itself; without --output it is patched in place");
    if (!o.Output.empty() && SameFile(o.Output, o.Patch))
      throw EToolError("--output names the patch; a copy is never written over an input");
    failing = o.Patch;
    const patch::TPatchFile p = patch::ReadPatchFile(o.Patch);
    // The last argument is true only with --output, the one case in which the branch below for a
    // whole new image has a file to write to.
    patch::TPatchedImage result = patch::PatchImage(p, file.Path, !o.Output.empty());
    for (const std::string& note : result.Notes) std::cout << o.Patch << ": " << note << "\n";
    const std::string checked = result.CheckedBy.empty() ? "the patch carries no check that it was made for this image"
                                                         : "made for this image, by " + result.CheckedBy;
    // The second test is not covered by the first: a target of zero bytes leaves Whole empty
    // although the size has changed.
    if (!result.Whole.empty() || result.TargetSize != result.ImageSize) {
      if (o.FixCodes) throw EToolError("it changes the image's size; --fix-codes takes a patch that keeps it");
      failing = o.Output;
      rtl::WriteWholeFile(o.Output, result.Whole);
      std::cout << "wrote " << o.Output << ": " << result.TargetSize << " bytes from " << result.ImageSize
                << " of " << file.Path << " (" << checked << ")\n";
      return ExitOk;
    }

    TCodeCount codes;
    // Has to come before the write, as it lays the pieces over the image in its old state, and
    // before the pieces are moved away below. For a file without raw sectors both counts stay 0.
    if (file.Raw) codes = CountStaleCodes(file.Path, result.Pieces);
    disc::TPatch change;
    change.ImagePath = file.Path;
    // With 0 the codes stay as the patch leaves them. On a file that is not raw, --fix-codes
    // therefore has no effect.
    change.SectorSize = file.Raw && o.FixCodes ? disc::RawSectorSize : 0;
    // Both numbers are wanted for the message, and the list has to be counted before the move
    // empties it.
    const std::uint64_t bytes = result.ChangedBytes;
    const std::size_t places = result.Pieces.size();
    change.Pieces = std::move(result.Pieces);
    disc::TPatchReport report;
    const std::string target = o.Output.empty() ? file.Path : o.Output;
    failing = target;
    // Only the write in place takes an undo file; the callable has already refused one together
    // with --output.
    if (o.Output.empty()) report = disc::ApplyPatch(change, o.UndoFile);
    else report = disc::ApplyPatchToCopy(change, o.Output);

    // Returns before the report on codes and the undo hint, which have nothing to tell when no
    // byte was written.
    if (report.BytesWritten == 0) {
      std::cout << target << " holds what " << o.Patch << " writes already; nothing written (" << checked << ")\n";
      return ExitOk;
    }
    std::cout << "patched " << target << " with " << o.Patch << " (" << patch::FormatName(p.Format) << "): "
              << rtl::CountOf(bytes, "byte", "bytes") << " changed, written in " << rtl::CountOf(places, "run", "runs") << "; " << checked << "\n";
    // codes.Wrong was counted with the pieces laid over the image but before any code was computed
    // again, so it is the state the patch alone would have left.
    if (file.Raw && o.FixCodes)
      std::cout << "EDC/ECC computed again in the " << rtl::CountOf(codes.Touched, "sector", "sectors")
                << " it changed; " << codes.Wrong << " of them were wrong before\n";
    else if (file.Raw && codes.Wrong > 0)
      std::cout << codes.Wrong << " of the " << rtl::CountOf(codes.Touched, "sector", "sectors")
                << " it changed hold EDC/ECC that do not match their bytes, as the patch wrote them; --fix-codes "
                   "computes them again\n";
    PrintUndoHint(report.UndoPath);
  } catch (const disc::EPatchFailed& e) {
    // A failed write has a report of its own. The ending "nothing changed" is added only by the
    // handler below, for errors of the other kind.
    ReportWriteFailure(failing, e);
    return ExitFailed;
  } catch (const EToolError& e) {
    ReportError(failing, std::string(e.what()) + "; nothing changed");
    return ExitFailed;
  }
  return ExitOk;
}

}  // namespace

TCommandRun SetupPatchCommand(CLI::App* app) {
  auto o = std::make_shared<TOptions>();
  // Exactly one subcommand has to be given, which lets the callable take apply for granted once
  // make and info are ruled out.
  app->require_subcommand(1, 1);

  CLI::App* make = app->add_subcommand("make", "Write a patch that turns ORIGINAL into MODIFIED");
  make->add_option("ORIGINAL", o->Original, "The image as it was")->required()->type_name("ORIGINAL");
  make->add_option("MODIFIED", o->Modified, "The image as it is now")->required()->type_name("MODIFIED");
  make->add_option("OUT", o->Out, "The patch: .ppf (PPF 3.0), .xdelta or .vcdiff (VCDIFF)")->required()->type_name("OUT");
  make->add_option("--description", o->Description, "PPF: up to 50 characters (default: MODIFIED's name)")
      ->type_name("TEXT");

  CLI::App* info = app->add_subcommand("info", "Show a patch's format, description and records");
  // Patch and Image are bound here and again under apply. They do not clash, as only one
  // subcommand is parsed in a run.
  info->add_option("PATCH", o->Patch, "A PPF 1.0, 2.0 or 3.0, or VCDIFF patch")->required()->type_name("PATCH");
  info->add_option("--image", o->Image, "Also check it against IMAGE and list the TIMs it touches")
      ->type_name("IMAGE");
  info->add_flag("--json", o->Json, "One JSON object for scripts, every record in it");

  CLI::App* apply = app->add_subcommand("apply", "Apply a patch to an image, saving the old bytes first");
  apply->add_option("IMAGE", o->Image, "Disc image (.bin, .cue, ISO 9660, CHD) or game file")->required()->type_name("IMAGE");
  apply->add_option("PATCH", o->Patch, "A PPF 1.0, 2.0 or 3.0, or VCDIFF patch")->required()->type_name("PATCH");
  AddPatchedCopyOption(*apply, o->Output);
  AddUndoFileOption(*apply, o->UndoFile);
  apply->add_flag("--fix-codes", o->FixCodes,
                  "Compute EDC and ECC again in every raw sector the patch touches, and say how many were wrong");

  // make and info are plain pointers to objects that app owns, so app has to outlive the returned
  // callable; the options are kept alive by the shared pointer.
  return [o, make, info] {
    if (make->parsed()) return RunMake(*o);
    if (info->parsed()) return RunInfo(*o);
    if (!o->Output.empty() && !o->UndoFile.empty())
      return UsageError("patch apply", "--output leaves IMAGE as it is: there is nothing to undo");
    return RunApply(*o);
  };
}

}  // namespace timkit
