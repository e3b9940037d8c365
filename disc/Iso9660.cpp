#include "disc/Iso9660.h"

#include <cdio/iso9660.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "disc/Names.h"
#include "rtl/Endian.h"

namespace disc {

namespace {

constexpr std::uint32_t VolumeDescriptorSector = ISO_PVD_SECTOR;
constexpr std::uint32_t MaxVolumeDescriptors = 32;

static_assert(sizeof(iso9660_pvd_t) == ISO_BLOCKSIZE, "the volume descriptor is one block");

// Each kind of note is given this many times, then counted: a hostile disc
// has one oddity in each of thousands of entries.
constexpr unsigned NotesOfAKind = 5;

enum class TNoteKind { NameChanged, Duplicate, PastEnd, StartsPastEnd, Broken, Loop, Overlap, TooDeep, Count };

// What follows "and N more" for the notes not given.
constexpr const char* MoreNotes[] = {
    "of the disc's names written otherwise",
    "names listed more than once",
    "sizes past the end of the image",
    "files or directories starting past the end of the image",
    "broken directory records",
    "directories already read",
    "directories over sectors of another one",
    "directories nested too deep",
};
static_assert(sizeof MoreNotes / sizeof MoreNotes[0] == static_cast<std::size_t>(TNoteKind::Count));

// Reads the primary volume's directory tree from our own sectors, one block
// at a time: libiso9660's own reads of several blocks return wrong bytes on
// raw images (see the disc tests), and it would allocate a directory's
// claimed size whole. The record and descriptor layouts are libiso9660's.
class TFileSystemReader {
public:
  TFileSystemReader(const TSectorImage& image, std::uint64_t budget, std::vector<std::string>& notes)
      : Image(image), Budget(budget), Notes(notes) {}

  bool Read(std::vector<TDiscFile>& files, std::vector<TSectorRun>& used) {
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
    const auto* root = reinterpret_cast<const std::uint8_t*>(&pvd.root_directory_record);
    Directories.push_back({Extent(root), Size(root), "", 0});
    Listed.insert(Extent(root));
    while (!Directories.empty()) {
      TDirectory dir = Directories.back();
      Directories.pop_back();
      ReadDirectory(dir, files);
    }
    // Sectors taken by directories and files, as runs: a file system may
    // list the whole image under each of thousands of names, and a large
    // image has few of them, so nothing here grows with the image's sectors.
    for (std::uint32_t s : DirectorySectors) Extents.push_back({s, s + 1});
    std::sort(Extents.begin(), Extents.end(),
              [](const TSectorRun& a, const TSectorRun& b) { return a.First < b.First; });
    used.clear();
    for (const TSectorRun& run : Extents) {
      if (!used.empty() && run.First <= used.back().End) used.back().End = std::max(used.back().End, run.End);
      else used.push_back(run);
    }
    for (std::size_t k = 0; k < NoteCounts.size(); ++k)
      if (NoteCounts[k] > NotesOfAKind)
        Notes.push_back("and " + std::to_string(NoteCounts[k] - NotesOfAKind) + " more " + MoreNotes[k]);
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

  // Sectors a record's extent takes inside the image; notes what it claims
  // beyond. `shown` makes the name a note shows.
  template <class F>
  bool Clamp(const F& shown, std::uint32_t sector, std::uint64_t size, std::uint32_t& sectors) {
    std::uint64_t want = (size + ISO_BLOCKSIZE - 1) / ISO_BLOCKSIZE;
    if (sector >= Image.SectorCount()) {
      if (want > 0)
        Note(TNoteKind::StartsPastEnd, [&] { return shown() + ": starts past the end of the image; skipped"; });
      sectors = 0;
      return want == 0;
    }
    std::uint64_t room = Image.SectorCount() - sector;
    if (want > room) {
      Note(TNoteKind::PastEnd, [&] { return shown() + ": size goes past the end of the image; read up to the end"; });
      want = room;
    }
    sectors = static_cast<std::uint32_t>(want);
    return true;
  }

  // Notes one oddity; `text` is made only for the notes given.
  template <class F>
  void Note(TNoteKind kind, const F& text) {
    if (++NoteCounts[static_cast<std::size_t>(kind)] <= NotesOfAKind) Notes.push_back(text());
  }

  // A name of the directory being read made unique within it: paths are
  // unique when each directory's names are, as each directory's own path
  // is. Each name goes on from the last suffix it was given, so thousands
  // of entries of one name take linear time.
  struct TNames {
    std::unordered_set<std::string> Taken;
    std::unordered_map<std::string, unsigned> NextSuffix;
  };
  std::string UniqueName(TNames& names, const std::string& dirPath, const std::string& name) {
    if (names.Taken.insert(name).second) return name;
    unsigned& n = names.NextSuffix.try_emplace(name, 2).first->second;
    for (;; ++n) {
      std::string other = name + "~" + std::to_string(n);
      if (names.Taken.insert(other).second) {
        ++n;
        Note(TNoteKind::Duplicate, [&] {
          return Printable(dirPath + name) + ": listed more than once; this one is named " + Printable(dirPath + other);
        });
        return other;
      }
    }
  }

  void ReadDirectory(const TDirectory& dir, std::vector<TDiscFile>& files) {
    const auto shown = [&] { return dir.Path.empty() ? std::string("/") : Printable(dir.Path); };
    std::uint32_t sectors = 0;
    if (!Clamp(shown, dir.Sector, dir.Size, sectors)) return;
    TNames names;
    std::uint8_t block[ISO_BLOCKSIZE];
    for (std::uint32_t i = 0; i < sectors; ++i) {
      // Each sector is read as a directory once, so directories that claim
      // the same sectors cost no more than the image holds.
      if (!DirectorySectors.insert(dir.Sector + i).second) {
        Note(TNoteKind::Overlap, [&] { return shown() + ": runs into sectors of another directory; the rest is not read"; });
        break;
      }
      if (!Image.ReadBlock(dir.Sector + i, block)) break;
      // Records never cross a block; a zero length ends the block's list.
      for (std::size_t at = 0; at < ISO_BLOCKSIZE && block[at] != 0;) {
        const std::uint8_t* record = block + at;
        const std::size_t length = record[0];
        const std::size_t nameLength = record[offsetof(iso9660_dir_t, filename)];
        const std::size_t nameAt = offsetof(iso9660_dir_t, filename) + 1;
        if (length < nameAt || at + length > ISO_BLOCKSIZE || nameAt + nameLength > length) {
          Note(TNoteKind::Broken, [&] { return shown() + ": a broken directory record; the rest of its block is skipped"; });
          break;
        }
        at += length;
        const std::string raw(reinterpret_cast<const char*>(record + nameAt), nameLength);
        if (nameLength == 1 && (raw[0] == 0 || raw[0] == 1)) continue;  // this directory and its parent
        if (++Entries > MaxDiscEntries) {
          if (Entries == MaxDiscEntries + 1) Notes.push_back("more than " + std::to_string(MaxDiscEntries) +
                                                             " directory entries; the rest are not read");
          return;
        }
        bool changed = false;
        const std::string clean = CleanDiscName(raw, changed);
        if (changed)
          Note(TNoteKind::NameChanged,
               [&] { return "the disc's name " + Printable(dir.Path + raw) + " is written as " + dir.Path + clean; });
        // Files and folders share one name space in the output folder; a
        // file past the budget is not kept, so it needs no name of its own.
        const bool folder = record[offsetof(iso9660_dir_t, file_flags)] & ISO_DIRECTORY;
        const std::string name = folder || !OverBudget ? UniqueName(names, dir.Path, clean) : clean;
        const std::uint32_t extent = Extent(record);
        if (folder) {
          ListDirectory(dir, name, extent, Size(record));
          continue;
        }
        std::uint32_t fileSectors = 0;
        if (!Clamp([&] { return Printable(dir.Path + name); }, extent, Size(record), fileSectors) || fileSectors == 0)
          continue;
        Extents.push_back({extent, extent + fileSectors});
        // Past the budget a file's sectors are still its own, not a gap,
        // but it is not kept: a hostile disc lists millions.
        ListedBytes += std::uint64_t{fileSectors} * Image.SectorSize();
        if (ListedBytes > Budget) {
          if (!OverBudget)
            Notes.push_back("the files listed hold far more than the image; " + Printable(dir.Path + name) +
                            " and those after it are not scanned");
          OverBudget = true;
          continue;
        }
        files.push_back({dir.Path + name, extent, fileSectors,
                         Form2(record, length, nameLength) ? UINT64_MAX : Size(record)});
      }
    }
  }

  // Queues a directory to be read, once for each place it starts: one
  // listed again (a loop, or thousands of names for one directory) is not.
  void ListDirectory(const TDirectory& parent, const std::string& name, std::uint32_t extent, std::uint32_t size) {
    const std::string path = parent.Path + name + "/";
    if (Listed.count(extent)) {
      Note(TNoteKind::Loop, [&] { return Printable(path) + ": a directory already read (a loop); not read again"; });
      return;
    }
    if (parent.Depth + 1 > MaxDirectoryDepth || path.size() > MaxDiscPathBytes) {
      Note(TNoteKind::TooDeep, [&] { return Printable(path) + ": directories nested too deep; not read"; });
      return;
    }
    Listed.insert(extent);
    Directories.push_back({extent, size, path, parent.Depth + 1});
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
  const std::uint64_t Budget;
  std::uint64_t ListedBytes = 0;
  bool OverBudget = false;
  std::vector<std::string>& Notes;
  std::vector<std::size_t> NoteCounts = std::vector<std::size_t>(static_cast<std::size_t>(TNoteKind::Count));
  std::vector<TDirectory> Directories;
  std::unordered_set<std::uint32_t> DirectorySectors;  // read as a directory already
  std::unordered_set<std::uint32_t> Listed;            // where a directory queued starts
  std::vector<TSectorRun> Extents;                     // of the files listed
  std::size_t Entries = 0;
};

}  // namespace

bool ReadFileSystem(const TSectorImage& image, std::uint64_t budget, std::vector<std::string>& notes,
                    std::vector<TDiscFile>& files, std::vector<TSectorRun>& used) {
  return TFileSystemReader(image, budget, notes).Read(files, used);
}

}  // namespace disc
