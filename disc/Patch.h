// Writing new bytes into a disc image or game file without ever losing the
// old ones: the bytes to be overwritten go to an undo file first, then the
// sectors are written with their codes computed again, then read back. An
// undo file puts the image back exactly as it was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "rtl/ToolFiles.h"

namespace disc {

// New bytes for one run of an image file's user data.
struct TPatchPiece {
  std::uint64_t FileOffset = 0;  // of the first byte in the image file
  std::vector<std::uint8_t> Bytes;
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
};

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

// Copies the image to `outputPath` (through a temporary beside it and a
// rename; reflinked or copied in the kernel where the file system can) and
// patches the copy; the image itself is only read. Throws rtl::EToolError.
TPatchReport ApplyPatchToCopy(const TPatch& patch, const std::string& outputPath,
                              const std::function<void(const std::string& copyPath)>& check = {});

struct TUndoReport {
  std::string ImagePath;
  std::uint32_t Regions = 0;
  std::uint64_t Bytes = 0;
  bool AlreadyOriginal = false;  // the image held the original bytes already
};

// Puts back the bytes an undo file holds, into the image it names (or
// `imagePath` where given). Refuses, changing nothing, when the image is
// not the one the undo file was made for: a region holding neither the
// original nor the patched bytes, or another size. Throws rtl::EToolError.
TUndoReport UndoPatch(const std::string& undoPath, const std::string& imagePath = {});

}  // namespace disc
