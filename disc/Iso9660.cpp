#include "disc/Iso9660.h"

#include <cdio/iso9660.h>

#include <cstddef>
#include <cstring>
#include <set>
#include <unordered_set>

#include "disc/Disc.h"
#include "rtl/Endian.h"

namespace disc {

namespace {

constexpr std::uint32_t VolumeDescriptorSector = ISO_PVD_SECTOR;
constexpr std::uint32_t MaxVolumeDescriptors = 32;

static_assert(sizeof(iso9660_pvd_t) == ISO_BLOCKSIZE, "the volume descriptor is one block");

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

}  // namespace

bool ReadFileSystem(const TSectorImage& image, std::vector<std::string>& notes, std::vector<TDiscFile>& files,
                    std::vector<bool>& used) {
  return TFileSystemReader(image, notes).Read(files, used);
}

}  // namespace disc
