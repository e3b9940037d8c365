// Writing new bytes into a disc image or game file without ever losing the
// old ones: the bytes to be overwritten go to an undo file first, then the
// sectors are written with their codes computed again, then read back. An
// undo file puts the image back exactly as it was, also after a write that
// a crash, a power loss or a kill cut anywhere: it keeps, for each block of
// UndoBlockSize bytes it covers, the old bytes and checks of the old and the
// new, so each block is judged on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "rtl/ByteView.h"
#include "rtl/ToolFiles.h"

namespace disc {

// New bytes for one run of an image file's user data: held by the piece,
// or lent by whoever made the patch, who keeps them while it is used (a
// disc's textures are not copied once more for the patch).
struct TPatchPiece {
  std::uint64_t FileOffset = 0;  // of the first byte in the image file
  std::vector<std::uint8_t> Bytes;  // held
  rtl::TByteView Lent{};            // where Bytes is empty

  const std::uint8_t* Data() const { return Bytes.empty() ? Lent.Data : Bytes.data(); }
  std::size_t Size() const { return Bytes.empty() ? Lent.Size : Bytes.size(); }
};

struct TPatch {
  std::string ImagePath;
  // RawSectorSize: each touched sector is rewritten whole with its EDC and
  // ECC computed again (a Form 2 sector whose EDC was zero keeps it zero);
  // anything else (ISO images, plain files): the bytes are written as they are.
  std::size_t SectorSize = 0;
  std::vector<TPatchPiece> Pieces;
  // False only to measure the work apart from the disc's own time: nothing
  // is synced, so nothing is safe against a crash.
  bool Sync = true;
  // An image no one may write (no write bit at all) is someone's master
  // copy: refused, for root too, unless this is set.
  bool WriteReadOnly = false;
};

// Bytes [Begin, End) of a file.
struct TSpan {
  std::uint64_t Begin, End;
};

// What the patch's pieces write into a file of `fileSize` bytes, sorted, the
// spans that overlap or touch joined: whole sectors in a raw image, so each
// one's codes can be computed again; the pieces' own bytes otherwise. Throws
// where a piece lies past the end.
std::vector<TSpan> PatchSpans(const TPatch& patch, std::uint64_t fileSize);

struct TPatchReport {
  std::string UndoPath;              // empty where none was needed (a copy was patched)
  std::uint64_t FirstSector = 0;     // of the touched ones, in raw images
  std::uint32_t SectorsTouched = 0;  // in raw images
  std::uint32_t SectorsRecoded = 0;  // whose codes were computed again
  std::uint64_t BytesWritten = 0;
};

// What a failed patch left behind, for the message.
enum class TImageState {
  Unchanged,   // not a byte of the image changed, or every one was put back
  Restorable,  // changed; `timkit replace --undo UNDO` puts it back
};

class EPatchFailed : public rtl::EToolError {
public:
  EPatchFailed(const std::string& reason, TImageState state, std::string undoPath)
      : rtl::EToolError(reason), State(state), UndoPath(std::move(undoPath)) {}
  TImageState State;
  std::string UndoPath;
};

// The first free name of GAME.bin.undo, GAME.bin.undo.2, ... beside the image.
std::string FreeUndoPath(const std::string& imagePath);

// Blocks are cut at multiples of this in the image file, the smallest unit
// a disc writes whole: a write cut short by a crash leaves each one old or
// new, and a process killed mid-write at worst one in between.
constexpr std::size_t UndoBlockSize = 512;

// One block an undo file covers: its old bytes, the bytes written over
// them, and a check of each. The new bytes tell a block the write left half
// done (each byte old or new) from one changed since.
struct TUndoBlock {
  std::uint64_t Offset = 0;  // in the image file
  std::uint32_t OldCheck = 0, NewCheck = 0;
  std::vector<std::uint8_t> Old, New;  // New: empty in undo files of version 1, which kept only its check
};

// What an undo file holds.
struct TUndo {
  std::string ImagePath;      // absolute, when it was written
  std::uint64_t ImageSize = 0;
  std::size_t SectorSize = 0;  // as TPatch's: for saying which sector a block is in
  std::vector<TUndoBlock> Blocks;  // in the image's order, apart
};

// The undo file's bytes: a header with its own check, then each block with
// its own, so damage is found and named block by block.
std::vector<std::uint8_t> EncodeUndo(const TUndo& undo);
// Reads an undo file of any version timkit has written. Throws
// rtl::EToolError naming what is damaged; allocates no more than `bytes` holds.
TUndo DecodeUndo(rtl::TByteView bytes);

// Writes `patch` into its image in place: the original bytes of every
// region to be touched into a new undo file (`undoPath`, or the first free
// name beside the image; an existing file is never overwritten), synced to
// disc; then the regions, synced; then reads them back. `check` is called
// once the image holds the new bytes and may throw rtl::EToolError to have
// them put back (the caller judges the result again). Throws EPatchFailed
// saying what the image is left as, or rtl::EToolError before anything
// was written.
TPatchReport ApplyPatch(const TPatch& patch, const std::string& undoPath = {},
                        const std::function<void()>& check = {});

// Copies the image to `outputPath` (through rtl::TOutputFile, so never over
// an input; reflinked or copied in the kernel where the file system can)
// and patches the copy; the image itself is only read. Throws
// rtl::EToolError, whose reason names no file: the caller says which.
TPatchReport ApplyPatchToCopy(const TPatch& patch, const std::string& outputPath,
                              const std::function<void(const std::string& copyPath)>& check = {});

struct TUndoReport {
  std::string ImagePath;
  std::uint32_t Regions = 0;  // runs of blocks put back
  std::uint64_t Bytes = 0;
  bool Torn = false;             // some blocks held new bytes and some old: a write cut short
  bool AlreadyOriginal = false;  // the image held the original bytes already
};

// Puts back the bytes an undo file holds, into the image it names (or
// `imagePath` where given). Each block may hold its old bytes or its new
// ones, and one block (the one being written when a write stopped) neither.
// Refuses, changing nothing, an image changed in other ways since (saying
// which block), of another size, or read-only unless `writeReadOnly`.
// Throws rtl::EToolError.
TUndoReport UndoPatch(const std::string& undoPath, const std::string& imagePath = {}, bool writeReadOnly = false);

}  // namespace disc
