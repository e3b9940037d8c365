#include "patch/PatchFile.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "disc/Sectors.h"
#include "rtl/HugePages.h"

namespace patch {

using rtl::EToolError;

namespace {

std::string Hex(std::uint64_t v) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(v));
  return text;
}

void ReadImage(const disc::TImageBytes& image, std::uint64_t offset, std::uint8_t* into, std::size_t count) {
  if (image.ReadAt(offset, into, count) != count) throw EToolError("the image ended while it was read");
}

// The image read in blocks, kept while the reads fall within one: xdelta3
// copies from its source a hundred bytes at a time, and a read of the
// file each took more than the whole patch's other work.
class TBlockReader {
public:
  explicit TBlockReader(const disc::TImageBytes& image) : Image(image) {}

  void Read(std::uint64_t offset, std::uint8_t* into, std::size_t count) {
    while (count > 0) {
      if (offset < Start || offset - Start >= Bytes.size()) Load(offset);
      const auto within = static_cast<std::size_t>(offset - Start);
      const std::size_t take = std::min(count, Bytes.size() - within);
      std::memcpy(into, Bytes.data() + within, take);
      into += take;
      offset += take;
      count -= take;
    }
  }

private:
  static constexpr std::size_t BlockBytes = std::size_t{1} << 16;

  void Load(std::uint64_t offset) {
    if (offset >= Image.Size()) throw EToolError("the image ended while it was read");
    Start = offset / BlockBytes * BlockBytes;
    Bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(BlockBytes, Image.Size() - Start)));
    ReadImage(Image, Start, Bytes.data(), Bytes.size());
  }

  const disc::TImageBytes& Image;
  std::uint64_t Start = 0;
  std::vector<std::uint8_t> Bytes;  // from Start; empty until the first read
};

// The 1,024 bytes a PPF checks, where the image holds them.
std::vector<std::uint8_t> BlockOf(const disc::TByteSource& base, std::uint64_t size) {
  std::vector<std::uint8_t> block;
  if (size < PpfBlockOffset + PpfBlockBytes) return block;
  block.resize(PpfBlockBytes);
  if (base.ReadAt(PpfBlockOffset, block.data(), block.size()) != block.size()) block.clear();
  return block;
}

std::vector<std::uint8_t> Encode(TFormat format, const std::vector<TRegion>& regions, std::uint64_t sourceSize,
                                 std::uint64_t targetSize, const std::vector<std::uint8_t>& block,
                                 const std::string& description) {
  if (format == TFormat::Vcdiff) return EncodeVcdiff(regions, sourceSize, targetSize);
  if (sourceSize != targetSize)
    throw EToolError("the images differ in size (" + std::to_string(sourceSize) + " and " + std::to_string(targetSize) +
                     " bytes), and a PPF patch keeps the size: write a .xdelta instead");
  return EncodePpf3(description, block, regions);
}

// Changes closer than this are written as one, the image's bytes between
// them taken in: a patch of textures is thousands of short runs, and a
// read, a write and an undo region for each would cost far more than the
// bytes between them.
constexpr std::size_t JoinGapBytes = 16 << 10;

// A join of a PPF's records: the image's bytes there (in TClusters' one
// buffer) and what the records make of them.
struct TCluster {
  std::uint64_t Offset = 0;
  const std::uint8_t* Old = nullptr;
  std::vector<std::uint8_t> New;
};

struct TClusters {
  std::vector<TCluster> List;
  std::unique_ptr<rtl::THugePages> OldBytes;  // fresh pages cost more to fault in than to read into
};

// The records' runs, sorted, joined where less than JoinGapBytes lie
// between them, each join read from the image once: its bytes before (Old)
// and after (New), the records written in their order, a later one over an
// earlier one.
TClusters Clustered(const disc::TImageBytes& image, const std::vector<TPpfRecord>& records) {
  struct TSpan {
    std::uint64_t Begin, End;
  };
  std::vector<TSpan> spans;
  spans.reserve(records.size());
  for (const TPpfRecord& r : records) spans.push_back({r.Offset, r.Offset + r.Bytes.size()});
  std::sort(spans.begin(), spans.end(), [](const TSpan& x, const TSpan& y) { return x.Begin < y.Begin; });
  std::vector<TSpan> joined;
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < spans.size();) {
    std::uint64_t end = spans[i].End;
    std::size_t j = i + 1;
    for (; j < spans.size() && (spans[j].Begin <= end || spans[j].Begin - end < JoinGapBytes); ++j)
      end = std::max(end, spans[j].End);
    joined.push_back({spans[i].Begin, end});
    bytes += static_cast<std::size_t>(end - spans[i].Begin);
    i = j;
  }
  TClusters clusters;
  clusters.OldBytes = std::make_unique<rtl::THugePages>(std::max<std::size_t>(1, bytes));
  std::uint8_t* old = clusters.OldBytes->Data();
  for (const TSpan& s : joined) {
    const auto size = static_cast<std::size_t>(s.End - s.Begin);
    ReadImage(image, s.Begin, old, size);
    clusters.List.push_back({s.Begin, old, std::vector<std::uint8_t>(old, old + size)});
    old += size;
  }
  for (const TPpfRecord& r : records) {
    TCluster& cluster = *std::prev(std::upper_bound(clusters.List.begin(), clusters.List.end(), r.Offset,
                                                    [](std::uint64_t o, const TCluster& g) { return o < g.Offset; }));
    std::memcpy(cluster.New.data() + (r.Offset - cluster.Offset), r.Bytes.data(), r.Bytes.size());
  }
  return clusters;
}

// How many of the `newSize` bytes differ from the `oldSize` before them (a
// byte past the old ones' end differs).
std::uint64_t CountDiffering(const std::uint8_t* fresh, std::size_t newSize, const std::uint8_t* old, std::size_t oldSize) {
  const std::size_t both = std::min(newSize, oldSize);
  std::uint64_t n = newSize - both;  // past the original's end
  // Most of a region is as it was: whole stretches compared at once, and
  // those that differ eight bytes at a time. A byte of two words'
  // difference is set where adding 0x7F to its low seven bits carries into
  // its top bit, or that bit is set already; the top bits are then summed.
  constexpr std::size_t Stretch = 64;
  constexpr std::uint64_t Low = 0x7F7F7F7F7F7F7F7Full, Ones = 0x0101010101010101ull;
  std::size_t i = 0;
  for (; i + Stretch <= both; i += Stretch) {
    if (std::memcmp(fresh + i, old + i, Stretch) == 0) continue;
    for (std::size_t k = i; k < i + Stretch; k += 8) {
      std::uint64_t a, b;
      std::memcpy(&a, fresh + k, 8);
      std::memcpy(&b, old + k, 8);
      const std::uint64_t x = a ^ b;
      n += (((((x & Low) + Low) | x) & ~Low) >> 7) * Ones >> 56;
    }
  }
  for (; i < both; ++i) n += fresh[i] != old[i];
  return n;
}

std::uint64_t CountDiffering(const TRegion& region) {
  return CountDiffering(region.New.data(), region.New.size(), region.Old.data(), region.Old.size());
}

// Adds the bytes of `changed` that differ from the image to `pieces`; the
// image's bytes are read into `old`, kept from window to window.
void AddDifferences(const disc::TImageBytes& image, std::uint64_t offset, const std::uint8_t* changed, std::size_t count,
                    TPatchedImage& out, std::uint64_t& total, std::vector<std::uint8_t>& old) {
  std::vector<disc::TPatchPiece>& pieces = out.Pieces;
  if (old.size() < count) old.resize(count);
  ReadImage(image, offset, old.data(), count);
  out.ChangedBytes += CountDiffering(changed, count, old.data(), count);
  for (const auto& [begin, end] : DifferingRuns(changed, count, old.data(), count, JoinGapBytes)) {
    total += end - begin;
    if (total > MaxChangedBytes)
      throw EToolError("it changes more than " + std::to_string(MaxChangedBytes >> 20) +
                       " MB of the image; timkit keeps the old bytes of every change and does not apply it");
    pieces.push_back({offset + begin, std::vector<std::uint8_t>(changed + begin, changed + end)});
  }
}

void PatchWithPpf(const TPpf& ppf, const disc::TImageBytes& image, TPatchedImage& out) {
  if (ppf.BlockCheck) {
    std::vector<std::uint8_t> block(PpfBlockBytes);
    const bool holds = image.Size() >= ppf.BlockOffset + PpfBlockBytes &&
                       image.ReadAt(ppf.BlockOffset, block.data(), block.size()) == block.size() && block == ppf.Block;
    const std::string check = "the PPF block check (" + std::to_string(PpfBlockBytes) + " bytes at " +
                              Hex(ppf.BlockOffset) + ")";
    if (!holds) throw EToolError("the patch was made for another image: " + check + " does not match");
    out.CheckedBy = check;
  }
  if (ppf.Version == 2 && ppf.ImageSize != image.Size())
    out.Notes.push_back("the patch was made from an image of " + std::to_string(ppf.ImageSize) + " bytes; this one holds " +
                        std::to_string(image.Size()) + " (the block check matches)");
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < ppf.Records.size(); ++i) {
    const TPpfRecord& r = ppf.Records[i];
    if (r.Offset + r.Bytes.size() > image.Size())
      throw EToolError("its record " + std::to_string(i + 1) + " writes at " + Hex(r.Offset) +
                       ", past the end of the image (" + std::to_string(image.Size()) + " bytes)");
    total += r.Bytes.size();
    if (total > MaxChangedBytes)
      throw EToolError("it changes more than " + std::to_string(MaxChangedBytes >> 20) +
                       " MB of the image; timkit keeps the old bytes of every change and does not apply it");
  }
  TClusters clusters = Clustered(image, ppf.Records);
  const std::vector<TCluster>& regions = clusters.List;
  out.Pieces.reserve(regions.size());
  for (TCluster& r : clusters.List) {
    out.ChangedBytes += CountDiffering(r.New.data(), r.New.size(), r.Old, r.New.size());
    out.Pieces.push_back({r.Offset, std::move(r.New)});  // the undo data are judged on Old alone
  }
  // PPF 3.0's undo data are the bytes each record replaces: an image that
  // holds neither them nor the new ones is another image.
  if (!ppf.Undo) return;
  for (std::size_t i = 0; i < ppf.Records.size(); ++i) {
    const TPpfRecord& r = ppf.Records[i];
    const auto region = std::prev(std::upper_bound(regions.begin(), regions.end(), r.Offset,
                                                   [](std::uint64_t o, const TCluster& g) { return o < g.Offset; }));
    const std::uint8_t* now = region->Old + (r.Offset - region->Offset);
    if (!std::equal(r.Old.begin(), r.Old.end(), now) && !std::equal(r.Bytes.begin(), r.Bytes.end(), now))
      throw EToolError("the patch was made for another image: the bytes its record " + std::to_string(i + 1) +
                       " replaces at " + Hex(r.Offset) + " are not those it saved as undo data");
  }
  if (out.CheckedBy.empty()) out.CheckedBy = "the undo data of its records";
}

void PatchWithVcdiff(const TPatchFile& patch, const disc::TImageBytes& image, bool resize, TPatchedImage& out) {
  const TVcdiffSummary& summary = patch.Vcdiff;
  if (summary.SourceEnd > image.Size())
    throw EToolError("the patch was made for another image: it reads the source up to byte " +
                     std::to_string(summary.SourceEnd) + " and the image holds " + std::to_string(image.Size()));
  const bool whole = summary.TargetBytes != image.Size();
  if (whole && !resize)
    throw EToolError("the patch makes an image of " + std::to_string(summary.TargetBytes) + " bytes from one of " +
                     std::to_string(image.Size()) + "; timkit patch apply --output writes it to a copy");
  if (whole && summary.TargetBytes > MaxResizedImageBytes)
    throw EToolError("the patch makes an image of " + std::to_string(summary.TargetBytes) + " bytes; timkit makes at most " +
                     std::to_string(MaxResizedImageBytes) + " of another size than the original");
  if (whole) out.Whole.reserve(static_cast<std::size_t>(summary.TargetBytes));

  std::uint64_t total = 0;
  std::vector<std::uint8_t> old;
  TVcdiffIo io;
  TBlockReader source(image);
  io.ReadSource = [&](std::uint64_t offset, std::uint8_t* into, std::size_t count) { source.Read(offset, into, count); };
  io.ReadTarget = [&](std::uint64_t offset, std::uint8_t* into, std::size_t count) {
    if (whole) {
      std::memcpy(into, out.Whole.data() + offset, count);
      return;
    }
    // The target so far is the image with the changes made up to here.
    source.Read(offset, into, count);
    for (const disc::TPatchPiece& p : out.Pieces) {
      const std::uint64_t begin = std::max(p.FileOffset, offset);
      const std::uint64_t end = std::min(p.FileOffset + p.Size(), offset + count);
      if (begin < end) std::memcpy(into + (begin - offset), p.Data() + (begin - p.FileOffset), end - begin);
    }
  };
  io.Window = [&](std::uint64_t offset, const std::uint8_t* bytes, std::size_t count) {
    if (whole) out.Whole.insert(out.Whole.end(), bytes, bytes + count);
    else AddDifferences(image, offset, bytes, count, out, total, old);
  };
  io.Unchanged = [&](std::uint64_t offset, std::size_t count) {
    if (!whole) return;
    out.Whole.resize(out.Whole.size() + count);
    ReadImage(image, offset, out.Whole.data() + out.Whole.size() - count, count);
  };
  try {
    DecodeVcdiff({patch.Bytes.data(), patch.Bytes.size()}, io);
  } catch (const EToolError& e) {
    if (std::strncmp(e.what(), "the checksum", 12) == 0)
      throw EToolError(std::string("the patch was made for another image: ") + e.what());
    throw;
  }
  if (summary.Checksummed > 0)
    out.CheckedBy = "the Adler-32 checksums of " + std::to_string(summary.Checksummed) + " of its " +
                    std::to_string(summary.Windows) + " windows";
}

}  // namespace

const char* FormatName(TFormat format) {
  switch (format) {
    case TFormat::Ppf1: return "PPF 1.0";
    case TFormat::Ppf2: return "PPF 2.0";
    case TFormat::Ppf3: return "PPF 3.0";
    case TFormat::Vcdiff: return "VCDIFF";
  }
  return "";
}

std::string TPatchFile::Description() const {
  if (Format != TFormat::Vcdiff) return Ppf.Description;
  return Vcdiff.AppHeader;
}

TPatchFile ReadPatchFile(const std::string& path) {
  TPatchFile patch;
  patch.Path = path;
  {
    const rtl::TInputFile file(path);
    if (file.Size() == 0) throw EToolError("an empty file is not a patch");
    if (file.Size() > MaxPatchFileBytes)
      throw EToolError("a patch of " + std::to_string(file.Size()) + " bytes; timkit reads none larger than " +
                       std::to_string(MaxPatchFileBytes >> 20) + " MB");
  }
  patch.Bytes = rtl::ReadWholeFile(path, static_cast<std::size_t>(MaxPatchFileBytes) + 1);
  if (patch.Bytes.size() > MaxPatchFileBytes) throw EToolError("the patch grew past its cap while it was read");
  const rtl::TByteView bytes{patch.Bytes.data(), patch.Bytes.size()};
  if (LooksLikePpf(bytes)) {
    patch.Ppf = ReadPpf(bytes);
    patch.Format = patch.Ppf.Version == 1 ? TFormat::Ppf1 : patch.Ppf.Version == 2 ? TFormat::Ppf2 : TFormat::Ppf3;
  } else if (LooksLikeVcdiff(bytes)) {
    patch.Format = TFormat::Vcdiff;
    patch.Vcdiff = ReadVcdiffSummary(bytes);
  } else {
    throw EToolError("neither a PPF nor a VCDIFF (xdelta3) patch");
  }
  return patch;
}

TPatchedImage PatchImage(const TPatchFile& patch, const std::string& imagePath, bool resize) {
  return PatchImage(patch, *disc::FileBytes(std::make_shared<const rtl::TInputFile>(imagePath)), resize);
}

TPatchedImage PatchImage(const TPatchFile& patch, const disc::TImageBytes& image, bool resize) {
  TPatchedImage out;
  out.ImageSize = image.Size();
  out.TargetSize = image.Size();
  if (patch.Format == TFormat::Vcdiff) {
    out.TargetSize = patch.Vcdiff.TargetBytes;
    PatchWithVcdiff(patch, image, resize, out);
  } else {
    PatchWithPpf(patch.Ppf, image, out);
  }
  return out;
}

TFormat FormatOfOutput(const std::string& path) {
  const std::size_t dot = path.find_last_of("./");
  std::string extension = dot == std::string::npos || path[dot] != '.' ? "" : path.substr(dot);
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (extension == ".ppf") return TFormat::Ppf3;
  if (extension == ".xdelta" || extension == ".vcdiff") return TFormat::Vcdiff;
  throw EToolError("a patch is written as .ppf (PPF 3.0), .xdelta or .vcdiff (VCDIFF)");
}

std::uint64_t WritePatchOfPieces(const disc::TPatch& patch, const disc::TByteSource& base, std::uint64_t baseSize,
                                 const std::string& outPath, const std::string& description,
                                 const std::function<void()>& beforeWrite) {
  const TFormat format = FormatOfOutput(outPath);
  const std::vector<TRegion> regions = PatchedRegions(patch, base, baseSize);
  const std::vector<std::uint8_t> bytes =
      Encode(format, regions, baseSize, baseSize, BlockOf(base, baseSize), description);
  if (beforeWrite) beforeWrite();
  rtl::WriteWholeFile(outPath, bytes);
  return bytes.size();
}

TMadePatch MakePatchFile(const std::string& originalPath, const std::string& modifiedPath, const std::string& outPath,
                         const std::string& description) {
  const TFormat format = FormatOfOutput(outPath);
  const auto original = std::make_shared<const rtl::TInputFile>(originalPath);
  const rtl::TInputFile modified(modifiedPath);
  const std::uint64_t sourceSize = original->Size(), targetSize = modified.Size();
  if (format != TFormat::Vcdiff && sourceSize != targetSize)
    throw EToolError("the images differ in size (" + std::to_string(sourceSize) + " and " + std::to_string(targetSize) +
                     " bytes), and a PPF patch keeps the size: write a .xdelta instead");

  // Read in blocks that stay in the processor's cache between the read and
  // the compare: most of two images is the same, and is touched once.
  // (Mapped, the compare ran at a fifth of the speed of reading.)
  constexpr std::size_t BlockBytes = std::size_t{256} << 10;
  std::vector<std::uint8_t> oldBlock(BlockBytes), newBlock(BlockBytes);
  std::vector<TRegion> regions;
  TMadePatch made;
  for (std::uint64_t at = 0; at < targetSize; at += BlockBytes) {
    const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(BlockBytes, targetSize - at));
    const std::size_t old = at < sourceSize ? static_cast<std::size_t>(std::min<std::uint64_t>(count, sourceSize - at)) : 0;
    if (modified.ReadAt(at, newBlock.data(), count) != count || original->ReadAt(at, oldBlock.data(), old) != old)
      throw EToolError("an image was cut short while it was read");
    if (old == count && std::memcmp(oldBlock.data(), newBlock.data(), count) == 0) continue;
    TRegion block;
    block.Offset = at;
    block.Old.assign(oldBlock.begin(), oldBlock.begin() + static_cast<std::ptrdiff_t>(old));
    block.New.assign(newBlock.begin(), newBlock.begin() + static_cast<std::ptrdiff_t>(count));
    // Runs close together make one region: the encoders copy or leave out
    // the equal bytes inside it, and a window or record apiece costs more.
    for (const auto& [begin, end] : DifferingRuns(block, JoinGapBytes)) {
      TRegion region;
      region.Offset = at + begin;
      region.New.assign(block.New.begin() + static_cast<std::ptrdiff_t>(begin),
                        block.New.begin() + static_cast<std::ptrdiff_t>(end));
      region.Old.assign(block.Old.begin() + static_cast<std::ptrdiff_t>(std::min(begin, old)),
                        block.Old.begin() + static_cast<std::ptrdiff_t>(std::min(end, old)));
      made.ChangedBytes += CountDiffering(region);
      regions.push_back(std::move(region));
    }
  }
  const disc::TFileRegion source(original, 0, sourceSize);
  const std::vector<std::uint8_t> block = BlockOf(source, sourceSize);
  const std::vector<std::uint8_t> bytes = Encode(format, regions, sourceSize, targetSize, block, description);
  rtl::WriteWholeFile(outPath, bytes);
  made.Regions = regions.size();
  made.PatchBytes = bytes.size();
  made.BlockCheck = format != TFormat::Vcdiff && !block.empty();
  return made;
}

}  // namespace patch
