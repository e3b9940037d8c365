// Inputs of a scan, recognised by their content: a raw CD image of
// 2,352-byte sectors, an ISO 9660 image of 2,048-byte ones, a .cue sheet
// naming its tracks, or any other file as it stands. A disc's files are
// read each as one stream across its sectors, and what lies outside every
// file as runs of sectors.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "disc/ByteSource.h"
#include "disc/Names.h"
#include "disc/Sectors.h"

namespace disc {

enum class TStreamKind {
  Whole,  // a plain file as it stands
  File,   // a file inside a disc image
  Gap,    // sectors outside every file
};

struct TStream {
  TStreamKind Kind = TStreamKind::Whole;
  // A plain file's own name; a disc file's path inside the disc, cleaned
  // (see CleanDiscName); "sector-N" for a gap starting at sector N.
  std::string Name;
  std::shared_ptr<const TByteSource> Source;
  std::shared_ptr<const TSectorStream> Sectors;  // gaps only

  // The stable name of what starts at `offset`: "DATA/TEX.BIN@0x800",
  // "SLUS_000.00@0x1a2b0"; in a gap, the sector and the offset in its user
  // data, "sector-000023@0x1f0".
  std::string HitName(std::uint64_t offset) const;
};

class TChdImage;

enum class TInputKind { Plain, IsoImage, RawImage, CueSheet, Chd };
const char* InputKindName(TInputKind kind);  // "file", "iso", "raw", "cue", "chd"

struct TInput {
  std::string Path;
  TInputKind Kind = TInputKind::Plain;
  std::uint64_t Bytes = 0;             // of every file it reads
  std::vector<TStream> Streams;
  // Things about the disc a user should know: names changed to keep them
  // inside the output folder, sizes past the image's end, loops, a cue
  // sheet's track file found other than as written.
  std::vector<std::string> Notes;
  std::vector<std::shared_ptr<const rtl::TInputFile>> Files;
  // A CHD's frames, read as the raw image chdman extractcd writes: its
  // sectors cannot be written back in place.
  std::shared_ptr<const TChdImage> Chd;

  std::uint64_t BytesRead() const;
};

// Opens `path` and works out what it is. Throws rtl::EToolError.
TInput OpenInput(const std::string& path);

// Where bytes [offset, offset + count) of `stream` lie: the image file (or
// plain file) and, on a disc, each sector that holds any of them, with the
// bytes' place in its user data and in the file; fewer bytes only where the
// stream ends. What writing a picture back where it was found starts from.
// Throws rtl::EToolError.
TByteMap MapStreamBytes(const TStream& stream, std::uint64_t offset, std::uint64_t count);

// Limits against hostile file systems; no real disc comes near them.
constexpr std::size_t MaxDiscEntries = std::size_t{1} << 20;
constexpr unsigned MaxDirectoryDepth = 64;
// A directory's path, in bytes: twice what ISO 9660 allows (255). Each
// name under it is kept with its whole path, and a hostile disc lists
// hundreds of thousands.
constexpr std::size_t MaxDiscPathBytes = 512;
// A file system may list the same sectors under many names; past this many
// times the image's size, and SmallImageFileBytes more so that a small image may
// still name one large TIM, the files left are not scanned.
constexpr unsigned MaxFileBytesPerImageByte = 4;
constexpr std::uint64_t SmallImageFileBytes = std::uint64_t{32} << 20;

}  // namespace disc
