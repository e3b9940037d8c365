#include "scan/Disc.h"

#include <sys/uio.h>

#include <cdio/iso9660.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <set>
#include <unordered_set>

#include "rtl/Endian.h"
#include "scan/Scanner.h"

namespace scan {

namespace {

constexpr std::uint8_t SyncPattern[12] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
// Raw sectors read at once for ReadAt's odd ends (a hit's first sector, a
// Form 2 sector); the scan itself reads through ReadRuns, and whole Form 1
// sectors go straight where they belong.
constexpr std::uint32_t BatchSectors = 32;
constexpr std::uint8_t XaForm2 = 0x20;       // submode bit of a Form 2 sector
constexpr std::uint32_t VolumeDescriptorSector = ISO_PVD_SECTOR;
constexpr std::uint32_t MaxVolumeDescriptors = 32;
constexpr std::size_t MaxCueSheetSize = 64 * 1024;

static_assert(sizeof(iso9660_pvd_t) == ISO_BLOCKSIZE, "the volume descriptor is one block");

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

// A name as it can be shown: printable ASCII as it is, other bytes as \xNN.
std::string Printable(const std::string& raw) {
  std::string out;
  for (unsigned char c : raw) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\x%02x", c);
      out += esc;
    }
  }
  return out;
}

struct TDiscFile {
  std::string Path;
  std::uint32_t Sector;
  std::uint32_t Sectors;
  std::uint64_t Limit;
};

// Reads the primary volume's directory tree from our own sectors, one block
// at a time: libiso9660's own reads of several blocks return wrong bytes on
// raw images (see the disc tests), and it would allocate a directory's
// claimed size whole. The record and descriptor layouts are libiso9660's.
class TFileSystemReader {
public:
  TFileSystemReader(const TSectorImage& image, std::vector<std::string>& notes) : Image(image), Notes(notes) {}

  bool Read(std::vector<TDiscFile>& files, std::vector<bool>& used) {
    iso9660_pvd_t pvd;
    bool found = false;
    for (std::uint32_t s = VolumeDescriptorSector; s < VolumeDescriptorSector + MaxVolumeDescriptors; ++s) {
      if (!Image.ReadBlock(s, reinterpret_cast<std::uint8_t*>(&pvd))) break;
      if (std::memcmp(pvd.id, ISO_STANDARD_ID, sizeof pvd.id) != 0) break;
      if (pvd.type == ISO_VD_PRIMARY) {
        found = true;
        break;
      }
      if (pvd.type == ISO_VD_END) break;
    }
    if (!found) return false;
    used.assign(Image.SectorCount(), false);
    const auto* root = reinterpret_cast<const std::uint8_t*>(&pvd.root_directory_record);
    Directories.push_back({Extent(root), Size(root), "", 0});
    while (!Directories.empty()) {
      TDirectory dir = Directories.back();
      Directories.pop_back();
      ReadDirectory(dir, files, used);
    }
    return true;
  }

private:
  struct TDirectory {
    std::uint32_t Sector;
    std::uint32_t Size;
    std::string Path;  // cleaned, with a trailing '/' unless the root
    unsigned Depth;
  };

  static std::uint32_t Extent(const std::uint8_t* record) {
    return rtl::LoadLong(record + offsetof(iso9660_dir_t, extent));
  }
  static std::uint32_t Size(const std::uint8_t* record) { return rtl::LoadLong(record + offsetof(iso9660_dir_t, size)); }

  // Sectors a record's extent takes inside the image; notes what it claims beyond.
  bool Clamp(const std::string& shown, std::uint32_t sector, std::uint64_t size, std::uint32_t& sectors) {
    std::uint64_t want = (size + ISO_BLOCKSIZE - 1) / ISO_BLOCKSIZE;
    if (sector >= Image.SectorCount()) {
      if (want > 0) Notes.push_back(shown + ": starts past the end of the image; skipped");
      sectors = 0;
      return want == 0;
    }
    std::uint64_t room = Image.SectorCount() - sector;
    if (want > room) {
      Notes.push_back(shown + ": size goes past the end of the image; read up to the end");
      want = room;
    }
    sectors = static_cast<std::uint32_t>(want);
    return true;
  }

  std::string UniquePath(const std::string& path) {
    if (Taken.insert(path).second) return path;
    for (unsigned n = 2;; ++n) {
      std::string other = path + "~" + std::to_string(n);
      if (Taken.insert(other).second) {
        Notes.push_back(Printable(path) + ": listed more than once; this one is named " + Printable(other));
        return other;
      }
    }
  }

  void ReadDirectory(const TDirectory& dir, std::vector<TDiscFile>& files, std::vector<bool>& used) {
    const std::string shown = dir.Path.empty() ? "/" : Printable(dir.Path);
    if (!Visited.insert(dir.Sector).second) {
      Notes.push_back(shown + ": a directory already read (a loop); not read again");
      return;
    }
    if (dir.Depth > MaxDirectoryDepth) {
      Notes.push_back(shown + ": directories nested too deep; not read");
      return;
    }
    std::uint32_t sectors = 0;
    if (!Clamp(shown, dir.Sector, dir.Size, sectors)) return;
    std::uint8_t block[ISO_BLOCKSIZE];
    for (std::uint32_t i = 0; i < sectors; ++i) {
      used[dir.Sector + i] = true;
      if (!Image.ReadBlock(dir.Sector + i, block)) break;
      // Records never cross a block; a zero length ends the block's list.
      for (std::size_t at = 0; at < ISO_BLOCKSIZE && block[at] != 0;) {
        const std::uint8_t* record = block + at;
        const std::size_t length = record[0];
        const std::size_t nameLength = record[offsetof(iso9660_dir_t, filename)];
        const std::size_t nameAt = offsetof(iso9660_dir_t, filename) + 1;
        if (length < nameAt || at + length > ISO_BLOCKSIZE || nameAt + nameLength > length) {
          Notes.push_back(shown + ": a broken directory record; the rest of its block is skipped");
          break;
        }
        at += length;
        std::string raw(reinterpret_cast<const char*>(record + nameAt), nameLength);
        if (nameLength == 1 && (raw[0] == 0 || raw[0] == 1)) continue;  // this directory and its parent
        if (++Entries > MaxDiscEntries) {
          if (Entries == MaxDiscEntries + 1) Notes.push_back("more than " + std::to_string(MaxDiscEntries) +
                                                             " directory entries; the rest are not read");
          return;
        }
        bool changed = false;
        std::string name = CleanDiscName(raw, changed);
        std::string path = dir.Path + name;
        if (changed) Notes.push_back("the disc's name " + Printable(dir.Path + raw) + " is written as " + path);
        // Files and folders share one name space in the output folder.
        path = UniquePath(path);
        if (record[offsetof(iso9660_dir_t, file_flags)] & ISO_DIRECTORY) {
          Directories.push_back({Extent(record), Size(record), path + "/", dir.Depth + 1});
          continue;
        }
        std::uint32_t fileSectors = 0;
        if (!Clamp(Printable(path), Extent(record), Size(record), fileSectors) || fileSectors == 0) continue;
        for (std::uint32_t s = 0; s < fileSectors; ++s) used[Extent(record) + s] = true;
        files.push_back({path, Extent(record), fileSectors, Form2(record, length, nameLength) ? UINT64_MAX : Size(record)});
      }
    }
  }

  // A file of Form 2 sectors (XA audio, video) is counted at 2,048 bytes a
  // sector but holds 2,324 in each: read it whole.
  static bool Form2(const std::uint8_t* record, std::size_t length, std::size_t nameLength) {
    std::size_t at = offsetof(iso9660_dir_t, filename) + 1 + nameLength + (nameLength % 2 == 0 ? 1 : 0);
    if (at + 14 > length || record[at + 6] != 'X' || record[at + 7] != 'A') return false;
    const unsigned attributes = (record[at + 4] << 8) | record[at + 5];
    return (attributes & (XA_ATTR_MODE2FORM2 | XA_ATTR_INTERLEAVED)) != 0;
  }

  const TSectorImage& Image;
  std::vector<std::string>& Notes;
  std::vector<TDirectory> Directories;
  std::unordered_set<std::uint32_t> Visited;
  std::set<std::string> Taken;
  std::size_t Entries = 0;
};

bool HasSync(const std::uint8_t* bytes) { return std::memcmp(bytes, SyncPattern, sizeof SyncPattern) == 0; }

void AddDisc(TInput& input, const std::shared_ptr<const TFile>& file, std::size_t sectorSize) {
  auto image = std::make_shared<const TSectorImage>(file, sectorSize);
  std::vector<TDiscFile> files;
  std::vector<bool> used;
  TFileSystemReader reader(*image, input.Notes);
  if (!reader.Read(files, used)) {
    input.Notes.push_back(BaseName(file->Path()) + ": no ISO 9660 file system; its sectors are scanned as they are");
    used.assign(image->SectorCount(), false);
  }
  const std::uint64_t budget = std::uint64_t{MaxFileBytesPerImageByte} * file->Size() + MaxTimBytes;
  std::uint64_t listed = 0;
  for (const TDiscFile& f : files) {
    listed += std::uint64_t{f.Sectors} * sectorSize;
    if (listed > budget) {
      input.Notes.push_back("the files listed hold far more than the image; " + f.Path + " and those after it are not scanned");
      break;
    }
    TStream stream;
    stream.Kind = TStreamKind::File;
    stream.Name = f.Path;
    stream.Source = std::make_shared<TSectorStream>(image, f.Sector, f.Sectors, f.Limit);
    input.Streams.push_back(std::move(stream));
  }
  for (std::uint32_t s = 0; s < used.size();) {
    if (used[s]) {
      ++s;
      continue;
    }
    std::uint32_t end = s;
    while (end < used.size() && !used[end]) ++end;
    TStream stream;
    stream.Kind = TStreamKind::Gap;
    stream.Name = "sector-" + std::to_string(s);
    auto sectors = std::make_shared<TSectorStream>(image, s, end - s);
    stream.Source = sectors;
    stream.Sectors = sectors;
    input.Streams.push_back(std::move(stream));
    s = end;
  }
}

void AddWhole(TInput& input, const std::shared_ptr<const TFile>& file) {
  TStream stream;
  stream.Kind = TStreamKind::Whole;
  stream.Name = BaseName(file->Path());
  stream.Source = std::make_shared<TFileRegion>(file, 0, file->Size());
  input.Streams.push_back(std::move(stream));
}

// Adds a file that is not a cue sheet by what it holds.
TInputKind AddByContent(TInput& input, const std::shared_ptr<const TFile>& file) {
  input.Files.push_back(file);
  input.Bytes += file->Size();
  std::uint8_t head[16] = {};
  std::uint8_t id[6] = {};
  file->ReadAt(0, head, sizeof head);
  if (file->Size() >= RawSectorSize && HasSync(head)) {
    AddDisc(input, file, RawSectorSize);
    return TInputKind::RawImage;
  }
  if (file->ReadAt(std::uint64_t{VolumeDescriptorSector} * ISO_BLOCKSIZE, id, sizeof id) == sizeof id &&
      std::memcmp(id + 1, ISO_STANDARD_ID, 5) == 0) {
    AddDisc(input, file, IsoSectorSize);
    return TInputKind::IsoImage;
  }
  AddWhole(input, file);
  return TInputKind::Plain;
}

// The files a cue sheet names, or nothing when the text is not one: small,
// text only, with FILE and TRACK lines.
bool ReadCueSheet(const TFile& file, std::vector<std::string>& names) {
  if (file.Size() == 0 || file.Size() > MaxCueSheetSize) return false;
  std::string text(static_cast<std::size_t>(file.Size()), '\0');
  text.resize(file.ReadAt(0, reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
  bool track = false;
  for (unsigned char c : text)
    if (c < 0x20 && c != '\n' && c != '\r' && c != '\t') return false;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    std::size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos) continue;
    line = line.substr(first);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
    if (line.compare(0, 6, "TRACK ") == 0) track = true;
    if (line.compare(0, 5, "FILE ") != 0) continue;
    std::string rest = line.substr(5);
    std::string name;
    if (!rest.empty() && rest[0] == '"') {
      std::size_t close = rest.find('"', 1);
      if (close == std::string::npos) return false;
      name = rest.substr(1, close - 1);
    } else {
      name = rest.substr(0, rest.find(' '));
    }
    if (name.empty()) return false;
    names.push_back(name);
  }
  return track && !names.empty();
}

}  // namespace

TUserData RawUserData(const std::uint8_t* sector) {
  if (!HasSync(sector)) return {0, RawSectorSize};
  switch (sector[15]) {
    case 1: return {16, 2048};
    case 2: return (sector[18] & XaForm2) ? TUserData{24, 2324} : TUserData{24, 2048};
    default: return {16, 2336};
  }
}

TSectorImage::TSectorImage(std::shared_ptr<const TFile> file, std::size_t sectorSize)
    : ImageFile(std::move(file)), Size(sectorSize) {
  std::uint64_t count = (ImageFile->Size() + Size - 1) / Size;
  Count = static_cast<std::uint32_t>(std::min<std::uint64_t>(count, UINT32_MAX));
}

std::size_t TSectorImage::ReadSectors(std::uint32_t first, std::uint32_t count, std::uint8_t* into) const {
  return ImageFile->ReadAt(std::uint64_t{first} * Size, into, std::size_t{count} * Size);
}

TUserData TSectorImage::UserData(const std::uint8_t* raw, std::size_t length) const {
  if (Size == IsoSectorSize) return {0, length};
  if (length < RawSectorSize) return {0, length};
  return RawUserData(raw);
}

bool TSectorImage::ReadBlock(std::uint32_t sector, std::uint8_t* into) const {
  std::uint8_t raw[RawSectorSize];
  std::size_t got = sector < Count ? ReadSectors(sector, 1, raw) : 0;
  if (got < Size) return false;
  TUserData data = UserData(raw, got);
  std::size_t n = std::min<std::size_t>(data.Length, ISO_BLOCKSIZE);
  std::memcpy(into, raw + data.Offset, n);
  std::memset(into + n, 0, ISO_BLOCKSIZE - n);
  return true;
}

const std::uint8_t* TSectorImage::CachedSector(std::uint32_t sector, std::size_t& length) const {
  if (sector < BatchFirst || sector >= BatchFirst + BatchCount) {
    if (sector >= Count) return nullptr;
    const std::uint32_t n = std::min(BatchSectors, Count - sector);
    Batch.resize(std::max(Batch.size(), std::size_t{n} * Size));
    BatchBytes = ReadSectors(sector, n, Batch.data());
    BatchFirst = sector;
    BatchCount = static_cast<std::uint32_t>((BatchBytes + Size - 1) / Size);
    if (BatchCount == 0) return nullptr;
  }
  const std::size_t at = std::size_t{sector - BatchFirst} * Size;
  length = std::min(Size, BatchBytes - at);
  return Batch.data() + at;
}

TSectorStream::TSectorStream(std::shared_ptr<const TSectorImage> image, std::uint32_t first, std::uint32_t count,
                             std::uint64_t limit)
    : Image(std::move(image)), First(first), Count(count), Limit(limit) {}

void TSectorStream::Record(std::uint32_t index, std::size_t length) const {
  if (index != Seen) return;
  if (Stretches.empty() || Stretches.back().Length != length)
    Stretches.push_back({index, static_cast<std::uint32_t>(length), SeenEnd});
  ++Seen;
  SeenEnd += length;
}

std::uint64_t TSectorStream::StartOf(std::uint32_t index) const {
  if (index >= Seen) return SeenEnd;
  auto it = std::upper_bound(Stretches.begin(), Stretches.end(), index,
                             [](std::uint32_t i, const TStretch& s) { return i < s.Index; });
  --it;
  return it->Start + std::uint64_t{index - it->Index} * it->Length;
}

std::uint32_t TSectorStream::SectorAt(std::uint64_t offset) const {
  auto it = std::upper_bound(Stretches.begin(), Stretches.end(), offset,
                             [](std::uint64_t o, const TStretch& s) { return o < s.Start; });
  --it;
  return it->Index + static_cast<std::uint32_t>((offset - it->Start) / it->Length);
}

std::size_t TSectorStream::ReadAt(std::uint64_t offset, std::uint8_t* into, std::size_t count) const {
  std::size_t done = 0;
  if (offset >= Limit) return 0;
  count = static_cast<std::size_t>(std::min<std::uint64_t>(count, Limit - offset));
  // The sector to start from: found among those seen, or reached by reading on.
  std::uint32_t index = offset < SeenEnd ? SectorAt(offset) : Seen;
  std::uint64_t position = StartOf(index);
  while (done < count && index < Count) {
    if (offset + done == position) {
      const std::uint32_t n = ReadDataSectors(index, into + done, count - done);
      for (std::uint32_t i = 0; i < n; ++i) Record(index + i, IsoSectorSize);
      position += std::uint64_t{n} * IsoSectorSize;
      done += std::size_t{n} * IsoSectorSize;
      index += n;
      if (done == count || index == Count) break;
    }
    std::size_t length = 0;
    const std::uint8_t* raw = Image->CachedSector(First + index, length);
    if (!raw) break;
    const TUserData data = Image->UserData(raw, length);
    Record(index, data.Length);
    const std::uint64_t next = position + data.Length;
    if (offset + done < next) {
      const std::size_t within = static_cast<std::size_t>(offset + done - position);
      const std::size_t take = std::min(data.Length - within, count - done);
      std::memcpy(into + done, raw + data.Offset + within, take);
      done += take;
    }
    position = next;
    ++index;
  }
  return done;
}

bool TSectorStream::ReadRuns(std::uint64_t offset, std::uint8_t* buffer, std::size_t capacity,
                             std::vector<TRun>& runs) const {
  const std::size_t size = Image->SectorSize();
  // The scanner reads on from where its last runs ended; anything else
  // takes the general way.
  if (offset > SeenEnd || capacity < size) return TByteSource::ReadRuns(offset, buffer, capacity, runs);
  runs.clear();
  if (offset >= Limit) return false;
  std::uint32_t index = offset < SeenEnd ? SectorAt(offset) : Seen;
  if (index >= Count) return false;
  const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::size_t>(capacity / size, Count - index));
  const std::size_t got = Image->ReadSectors(First + index, n, buffer);
  std::uint64_t position = StartOf(index);
  for (std::size_t at = 0; at < got; at += size, ++index) {
    const std::size_t length = std::min(size, got - at);
    const TUserData data = Image->UserData(buffer + at, length);
    Record(index, data.Length);
    const std::uint64_t begin = std::max(position, offset);
    const std::uint64_t end = std::min(position + data.Length, Limit);
    if (begin < end) {
      const std::uint8_t* bytes = buffer + at + data.Offset + (begin - position);
      const std::size_t count = static_cast<std::size_t>(end - begin);
      if (!runs.empty() && runs.back().Data + runs.back().Size == bytes) runs.back().Size += count;
      else runs.push_back({begin, bytes, count});
    }
    position += data.Length;
    if (position >= Limit) return false;
  }
  return got == std::size_t{n} * size && index < Count;
}

std::uint32_t TSectorStream::ReadDataSectors(std::uint32_t index, std::uint8_t* into, std::size_t room) const {
  std::uint32_t n = static_cast<std::uint32_t>(std::min<std::size_t>(room / IsoSectorSize, MaxScatterSectors));
  n = std::min(n, Count - index);
  if (n == 0) return 0;
  const std::size_t size = Image->SectorSize();
  if (size == IsoSectorSize) {
    const std::size_t got = Image->File().ReadAt(std::uint64_t{First + index} * size, into, n * size);
    return static_cast<std::uint32_t>(got / size);
  }
  // Each raw sector's header and subheader, its 2,048 bytes of Form 1 data,
  // and its error codes, in that order: the data lands where it belongs.
  constexpr std::size_t TailSize = RawSectorSize - 24 - IsoSectorSize;
  std::vector<std::uint8_t> heads(std::size_t{n} * 24), tails(std::size_t{n} * TailSize);
  std::vector<iovec> pieces(std::size_t{n} * 3);
  for (std::uint32_t i = 0; i < n; ++i) {
    pieces[3 * i] = {heads.data() + 24 * i, 24};
    pieces[3 * i + 1] = {into + std::size_t{i} * IsoSectorSize, IsoSectorSize};
    pieces[3 * i + 2] = {tails.data() + TailSize * i, TailSize};
  }
  const std::size_t got = Image->File().ReadVector(std::uint64_t{First + index} * size, pieces.data(), pieces.size());
  const std::uint32_t whole = static_cast<std::uint32_t>(got / size);
  // Up to the first sector that is not Form 1 data; the caller reads that one by its own form.
  for (std::uint32_t i = 0; i < std::min(n, whole); ++i) {
    const std::uint8_t* head = heads.data() + 24 * i;
    if (!HasSync(head) || head[15] != 2 || (head[18] & XaForm2)) return i;
  }
  return std::min(n, whole);
}

void TSectorStream::Locate(std::uint64_t offset, std::uint32_t& sector, std::uint32_t& within) const {
  const std::uint32_t index = offset < SeenEnd ? SectorAt(offset) : Seen;
  sector = First + index;
  within = static_cast<std::uint32_t>(offset - StartOf(index));
}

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

const char* InputKindName(TInputKind kind) {
  static const char* const names[] = {"file", "iso", "raw", "cue"};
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
  auto file = std::make_shared<const TFile>(path);
  std::vector<std::string> tracks;
  if (!ReadCueSheet(*file, tracks)) {
    input.Kind = AddByContent(input, file);
    return input;
  }
  input.Kind = TInputKind::CueSheet;
  input.Bytes = file->Size();
  std::set<std::string> seen;
  for (const std::string& track : tracks) {
    std::string full = !track.empty() && track[0] == '/' ? track : FolderOf(path) + track;
    if (!seen.insert(full).second) continue;
    std::shared_ptr<const TFile> bin;
    try {
      bin = std::make_shared<const TFile>(full);
    } catch (const EScanError& e) {
      throw EScanError(track + ": " + e.what());
    }
    AddByContent(input, bin);
  }
  return input;
}

bool StaysInside(const std::string& name) {
  if (name.empty() || name[0] == '/') return false;
  for (std::size_t start = 0; start <= name.size();) {
    std::size_t slash = name.find('/', start);
    if (slash == std::string::npos) slash = name.size();
    const std::string part = name.substr(start, slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = slash + 1;
  }
  return true;
}

std::string CleanDiscName(const std::string& raw, bool& changed) {
  std::string name = raw.substr(0, raw.find(';'));
  if (name.size() > 1 && name.back() == '.' && name.find_first_not_of('.') != std::string::npos) name.pop_back();
  changed = false;
  for (char& c : name) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x7f || c == '/' || c == '\\') {
      c = '_';
      changed = true;
    }
  }
  if (name.empty() || name == "." || name == "..") {
    name = name.empty() ? "_" : std::string(name.size(), '_');
    changed = true;
  }
  constexpr std::size_t MaxNameBytes = 200;  // leaves room for "@0x…" and ".png" within NAME_MAX
  if (name.size() > MaxNameBytes) {
    name.resize(MaxNameBytes);
    changed = true;
  }
  return name;
}

}  // namespace scan
