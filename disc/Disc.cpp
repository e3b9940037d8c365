#include "disc/Disc.h"

#include <cdio/iso9660.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <set>

#include "disc/Chd.h"
#include "disc/CueSheet.h"
#include "disc/Iso9660.h"

namespace disc {

namespace {

std::string Hex(std::uint64_t v) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(v));
  return text;
}

std::string BaseName(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string FolderOf(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

void AddDisc(TInput& input, const std::shared_ptr<const TSectorImage>& image) {
  std::vector<TDiscFile> files;
  std::vector<TSectorRun> used;  // sorted, apart
  const std::uint64_t budget = std::uint64_t{MaxFileBytesPerImageByte} * image->File().Size() + SmallImageFileBytes;
  if (!ReadFileSystem(*image, budget, input.Notes, files, used)) {
    input.Notes.push_back(BaseName(image->File().Path()) + ": no ISO 9660 file system; its sectors are scanned as they are");
    used.clear();
  }
  for (TDiscFile& f : files) {
    TStream stream;
    stream.Kind = TStreamKind::File;
    stream.Name = std::move(f.Path);
    stream.Source = std::make_shared<TSectorStream>(image, f.Sector, f.Sectors, f.Limit);
    input.Streams.push_back(std::move(stream));
  }
  // The gaps: what lies between the runs that directories and files take.
  std::uint32_t at = 0;
  for (std::size_t i = 0; i <= used.size(); ++i) {
    const std::uint32_t end = i < used.size() ? std::min(used[i].First, image->SectorCount()) : image->SectorCount();
    if (end > at) {
      TStream stream;
      stream.Kind = TStreamKind::Gap;
      stream.Name = "sector-" + std::to_string(at);
      auto sectors = std::make_shared<TSectorStream>(image, at, end - at);
      stream.Source = sectors;
      stream.Sectors = sectors;
      input.Streams.push_back(std::move(stream));
    }
    if (i < used.size()) at = std::max(at, used[i].End);
  }
}

void AddWhole(TInput& input, const std::shared_ptr<const rtl::TInputFile>& file) {
  TStream stream;
  stream.Kind = TStreamKind::Whole;
  stream.Name = BaseName(file->Path());
  stream.Source = std::make_shared<TFileRegion>(file, 0, file->Size());
  input.Streams.push_back(std::move(stream));
}

// Adds a file that is not a cue sheet by what it holds.
TInputKind AddByContent(TInput& input, const std::shared_ptr<const rtl::TInputFile>& file) {
  input.Files.push_back(file);
  input.Bytes += file->Size();
  std::uint8_t head[16] = {};
  std::uint8_t id[6] = {};
  file->ReadAt(0, head, sizeof head);
  const std::string name = BaseName(file->Path());
  std::string extension = name.size() > 4 ? name.substr(name.size() - 4) : "";
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (extension == ".chd" && !HasChdTag(head, sizeof head))
    throw rtl::EToolError(file->Size() == 0 ? "an empty file, not a CHD" : "not a CHD: it does not begin with \"MComprHD\"");
  if (HasChdTag(head, sizeof head)) {
    auto chd = std::make_shared<const TChdImage>(file);
    input.Chd = chd;
    AddDisc(input, std::make_shared<const TSectorImage>(chd, chd->SectorSize()));
    return TInputKind::Chd;
  }
  if (file->Size() >= RawSectorSize && HasSync(head)) {
    AddDisc(input, std::make_shared<const TSectorImage>(file, RawSectorSize));
    return TInputKind::RawImage;
  }
  if (file->ReadAt(std::uint64_t{ISO_PVD_SECTOR} * ISO_BLOCKSIZE, id, sizeof id) == sizeof id &&
      std::memcmp(id + 1, ISO_STANDARD_ID, 5) == 0) {
    AddDisc(input, std::make_shared<const TSectorImage>(file, IsoSectorSize));
    return TInputKind::IsoImage;
  }
  AddWhole(input, file);
  return TInputKind::Plain;
}

}  // namespace

std::string TStream::HitName(std::uint64_t offset) const {
  if (Kind == TStreamKind::Gap && Sectors) {
    std::uint32_t sector = 0, within = 0;
    Sectors->Locate(offset, sector, within);
    char name[32];
    std::snprintf(name, sizeof name, "sector-%06u", sector);
    return name + ("@" + Hex(within));
  }
  return Name + "@" + Hex(offset);
}

TByteMap MapStreamBytes(const TStream& stream, std::uint64_t offset, std::uint64_t count) {
  TByteMap map;
  if (!stream.Source || !stream.Source->MapBytes(offset, count, map))
    throw rtl::EToolError(stream.Name + ": its bytes lie in no file");
  return map;
}

const char* InputKindName(TInputKind kind) {
  static const char* const names[] = {"file", "iso", "raw", "cue", "chd"};
  return names[static_cast<int>(kind)];
}

std::uint64_t TInput::BytesRead() const {
  std::uint64_t n = 0;
  for (const auto& f : Files) n += f->BytesRead();
  return n;
}

TInput OpenInput(const std::string& path) {
  TInput input;
  input.Path = path;
  auto file = std::make_shared<const rtl::TInputFile>(path);
  std::vector<std::string> tracks;
  if (!ReadCueSheet(*file, tracks)) {
    input.Kind = AddByContent(input, file);
    return input;
  }
  input.Kind = TInputKind::CueSheet;
  input.Bytes = file->Size();
  std::set<std::string> seen;
  for (const std::string& track : tracks) {
    const std::string folder = FolderOf(path);
    TTrackFile found;
    if (!FindTrackFile(folder, track, found)) found.Path = !track.empty() && track[0] == '/' ? track : folder + track;
    if (!seen.insert(found.Path).second) continue;
    std::shared_ptr<const rtl::TInputFile> bin;
    try {
      bin = std::make_shared<const rtl::TInputFile>(found.Path);
    } catch (const rtl::EToolError& e) {
      throw rtl::EToolError(track + ": " + e.what());
    }
    if (found.Lookup != TTrackLookup::AsWritten) input.Notes.push_back(TrackLookupNote(folder, track, found));
    AddByContent(input, bin);
  }
  return input;
}

}  // namespace disc
