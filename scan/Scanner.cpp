#include "scan/Scanner.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "decode/TimFormat.h"
#include "scan/Search.h"
#include "rtl/ToolFiles.h"
#include "scan/SplitScan.h"

namespace scan {

namespace {

using decode::TTimWarning;

constexpr unsigned Bit(TTimWarning w) { return 1u << static_cast<unsigned>(w); }
constexpr unsigned Bit(TScanWarning w) { return 1u << static_cast<unsigned>(w); }

// Reader warnings that still allow a high hit: an indexed picture without
// a palette is a real kind of file, and shown in grey.
constexpr unsigned HarmlessWarnings = Bit(TTimWarning::NoPalette);

struct TScanWarningInfo {
  const char* Name;
  const char* Text;
};
const std::string UnusualClutWidthText = "the palette is neither " + std::to_string(decode::PaletteColours(0)) +
                                         " nor " + std::to_string(decode::PaletteColours(1)) + " colours wide";
const std::string ClutXNotAlignedText =
    "the palette's frame-buffer column is not a multiple of " + std::to_string(decode::ClutXAlignment);
const TScanWarningInfo ScanWarningInfo[] = {
    {"unusual-clut-width", UnusualClutWidthText.c_str()},
    {"clut-x-not-aligned", ClutXNotAlignedText.c_str()},
};
static_assert(sizeof ScanWarningInfo / sizeof ScanWarningInfo[0] == static_cast<std::size_t>(TScanWarning::Count));

bool Truncated(const decode::TTimPicture& p) {
  return p.Has(TTimWarning::ClutTruncated) || p.Has(TTimWarning::PixelTruncated);
}

}  // namespace

std::uint64_t PromisedBytes(const decode::TTimPicture& p) {
  if (p.PixelBlock.Present)
    return p.PixelBlock.Offset + decode::TimBlockBytes(p.PixelBlock.W, p.PixelBlock.H);
  const decode::TTimBlock& c = p.ClutBlock;
  std::uint64_t clut = std::max<std::uint64_t>(c.Length, decode::TimBlockBytes(c.W, c.H));
  return c.Offset + clut + decode::TimBlockHeaderSize;
}

namespace {

// Whether a layout cut short by the window deserves its own read: one that
// may still be a high hit, or a small one. Random bytes after an identifier
// claim huge blocks; reading megabytes for each would be the whole cost of
// a scan.
bool WorthReading(const decode::TTimPicture& p) {
  constexpr std::size_t SmallTimBytes = std::size_t{2} << 20;
  if (PromisedBytes(p) <= SmallTimBytes) return true;
  unsigned scanWarnings = 0;
  decode::TTimPicture whole = p;
  whole.Warnings &= ~(Bit(TTimWarning::ClutTruncated) | Bit(TTimWarning::PixelTruncated));
  if (!whole.PixelBlock.Present) {  // judged as far as the CLUT block goes
    whole.PixelBlock.Present = true;
    whole.PixelBlock.W = whole.PixelBlock.H = 0;
    whole.PixelBlock.Length = decode::TimBlockHeaderSize;
  }
  return JudgeHit(whole, scanWarnings) == TConfidence::High;
}

// Copies up to `count` bytes of the stream from an offset; fewer only where
// the stream ends.
using TCopyBytes = std::function<std::size_t(std::uint64_t offset, std::uint8_t* into, std::size_t count)>;

class TScan {
public:
  TScan(const TCopyBytes& copy, const THitSink& sink, std::vector<std::uint8_t>& own, bool whole = false)
      : Copy(copy), Sink(sink), Own(own), Whole(whole) {}

  // `at` is the candidate's offset in the stream; `bytes` what the window
  // holds from there; `more` whether the stream goes on past them.
  void Judge(std::uint64_t at, const std::uint8_t* bytes, std::size_t size, bool more) {
    decode::TTimReadResult read = decode::ReadTimLayout({bytes, size});
    // The window cut it short: read the candidate's own bytes, as far as its
    // headers say it goes.
    std::size_t have = size;
    while (read.Status == decode::TTimStatus::Ok && more && Truncated(read.Picture) &&
           (Whole || WorthReading(read.Picture))) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(PromisedBytes(read.Picture), decode::MaxTimFileBytes));
      if (want <= have) break;
      // A block at a time, so a header claiming megabytes near the end of
      // a small stream takes no more memory than the stream holds.
      have = 0;
      while (have < want) {
        const std::size_t step = std::min(want - have, ScanBlockSize);
        if (Own.size() < have + step) Own.resize(have + step);
        const std::size_t n = Copy(at + have, Own.data() + have, step);
        have += n;
        if (n < step) break;
      }
      more = have == want && want < decode::MaxTimFileBytes;
      read = decode::ReadTimLayout({Own.data(), have});
    }
    if (read.Status != decode::TTimStatus::Ok || !IsHit(read.Picture)) return;
    // A large low candidate is judged on the window alone: the bytes past
    // it are unread, not missing, where the stream holds them all.
    std::uint8_t last;
    if (more && Truncated(read.Picture) && Copy(at + PromisedBytes(read.Picture) - 1, &last, 1) == 1)
      read.Picture.Warnings &= ~(Bit(TTimWarning::ClutTruncated) | Bit(TTimWarning::PixelTruncated));

    THit hit;
    hit.Offset = at;
    hit.Size = read.Picture.FileSize;
    hit.Layout = std::move(read.Picture);
    hit.Confidence = JudgeHit(hit.Layout, hit.ScanWarnings);
    if (Filter.Hides(hit)) return;
    Sink(hit);
  }

private:
  const TCopyBytes& Copy;
  const THitSink& Sink;
  THitFilter Filter;
  std::vector<std::uint8_t>& Own;  // a candidate's own bytes, copied together
  bool Whole;  // every candidate read as far as its headers promise
};

}  // namespace

// Hits come in order of offset, so only an earlier hit can contain a later
// one; those that end before this one starts are forgotten.
bool THitFilter::Hides(const THit& hit) {
  Kept.erase(std::remove_if(Kept.begin(), Kept.end(), [&](const TKept& k) { return k.End <= hit.Offset; }),
             Kept.end());
  for (const TKept& k : Kept)
    if (hit.Offset + hit.Size <= k.End && k.Confidence >= hit.Confidence) return true;
  Kept.push_back({hit.Offset, hit.Offset + hit.Size, hit.Confidence});
  return false;
}

const char* ConfidenceName(TConfidence confidence) { return confidence == TConfidence::High ? "high" : "low"; }

const char* ScanWarningName(TScanWarning warning) { return ScanWarningInfo[static_cast<unsigned>(warning)].Name; }
const char* ScanWarningText(TScanWarning warning) { return ScanWarningInfo[static_cast<unsigned>(warning)].Text; }

bool IsHit(const decode::TTimPicture& layout) {
  const decode::TTimBlock& p = layout.PixelBlock;
  const decode::TTimBlock& c = layout.ClutBlock;
  return (p.Present && p.W > 0 && p.H > 0) || (c.Present && c.W > 0 && c.H > 0);
}

bool PixelLengthAgrees(const decode::TTimBlock& pixelBlock) {
  const std::int64_t expected = static_cast<std::int64_t>(decode::TimBlockBytes(pixelBlock.W, pixelBlock.H));
  const std::int64_t length = pixelBlock.Length;
  return (length >= expected - 2 && length <= expected + 2) || length == ((expected + 3) & ~std::int64_t{3});
}

TConfidence JudgeHit(const decode::TTimPicture& layout, unsigned& scanWarnings) {
  scanWarnings = 0;
  if (layout.ClutBlock.Present) {
    if (layout.ClutBlock.W != decode::PaletteColours(0) && layout.ClutBlock.W != decode::PaletteColours(1))
      scanWarnings |= Bit(TScanWarning::UnusualClutWidth);
    if (layout.ClutBlock.X % decode::ClutXAlignment != 0) scanWarnings |= Bit(TScanWarning::ClutXNotAligned);
  }
  unsigned lowering = layout.Warnings & ~HarmlessWarnings;
  if (layout.PixelBlock.Present && PixelLengthAgrees(layout.PixelBlock))
    lowering &= ~Bit(TTimWarning::PixelLengthMismatch);
  return lowering == 0 && scanWarnings == 0 && layout.PixelBlock.Present ? TConfidence::High : TConfidence::Low;
}

namespace {

// The scanner's buffers, kept per thread: a disc of thousands of small files
// would otherwise map and fault in fresh ones for each.
struct TBuffers {
  std::unique_ptr<std::uint8_t[]> Blocks{new std::uint8_t[2 * ScanBlockSize]};
  std::unique_ptr<std::uint8_t[]> Joined{new std::uint8_t[2 * ScanLookahead]};
  std::vector<disc::TRun> Runs[2];
  std::vector<std::uint8_t> Own;
};

struct TBlock {
  const std::vector<disc::TRun>* Runs = nullptr;
  bool More = false;
};

// What the scan reads a part through. It guarantees:
// - each block of the part is read once (the part's first block and the
//   one after its last may be shared with the parts beside it, read by
//   whichever asks first);
// - the block searched, and the next once asked for, stay in memory until
//   the scan moves on to another block;
// - Copy gives the stream's bytes from any offset at or after the seam
//   (the last bytes of the run before the one searched), from memory where
//   these two blocks hold them and from the source past them, so it reads
//   nothing twice unless a candidate reaches past the next block;
// - Window gives every candidate the same ScanLookahead bytes (fewer only
//   where the stream ends), however the stream came in pieces, so what is
//   found never depends on them; one copy serves every candidate in its
//   first half.
// Reading the next block on another thread while one is searched, or
// mapping the file instead of copying it, both measured slower: see
// bench/README.md.
class TPartReader {
public:
  TPartReader(const disc::TByteSource& source, TBuffers& buffers, TPart& part)
      : Source(source), Buffers(buffers), Part(part) {}

  // Whether block `index` is this part's to take: past the block after its
  // last, bytes are the next part's and read as the source gives them.
  bool Has(std::uint64_t index) const { return Part.Blocks == UINT64_MAX || index <= Part.Blocks; }

  // Block `index`: the one searched, or the one after it. Throws what
  // reading it threw.
  TBlock Take(std::uint64_t index) {
    TSlot& slot = Slots[index % 2];
    if (!slot.Read || slot.Index != index) {
      slot.Read = false;
      std::vector<disc::TRun>& runs = Buffers.Runs[index % 2];
      if (index == 0 && Part.First) {
        Part.First->Read();
        slot.Runs = &Part.First->Runs();
        slot.More = Part.First->More();
      } else if (index == Part.Blocks && Part.Next) {
        // The next part's first block, at this part's offsets.
        Part.Next->Read();
        runs = Part.Next->Runs();
        for (disc::TRun& run : runs) run.Offset += End;
        slot.Runs = &runs;
        slot.More = Part.Next->More();
      } else {
        slot.More = Source.ReadBlock(index, Buffers.Blocks.get() + index % 2 * ScanBlockSize, ScanBlockSize, runs);
        slot.Runs = &runs;
      }
      if (index < Part.Blocks && Part.Blocks != UINT64_MAX && Source.Irregular()) {
        Part.Blocks = UINT64_MAX;
        Part.Next = nullptr;
        if (Part.BecameIrregular) Part.BecameIrregular();
      }
      if (index + 1 == Part.Blocks && !slot.Runs->empty()) End = slot.Runs->back().Offset + slot.Runs->back().Size;
      slot.Read = true;
      slot.Index = index;
    }
    return {slot.Runs, slot.More};
  }

  // Where the part's own bytes end, once its last block is read.
  std::uint64_t PartEnd() const { return End; }

  // Where the scan is: block `block`, held as `held`, its run `run`, and up
  // to 3 bytes of the runs before, ending where that run starts.
  void At(std::uint64_t block, TBlock held, std::size_t run, const std::uint8_t* seam, std::size_t seamSize) {
    Block = block;
    Held = held;
    Run = run;
    Seam = seam;
    SeamSize = seamSize;
  }

  // Up to `count` bytes from stream offset `offset`; fewer only where the
  // stream ends.
  std::size_t Copy(std::uint64_t offset, std::uint8_t* into, std::size_t count) {
    std::size_t done = 0;
    const std::uint64_t runStart = (*Held.Runs)[Run].Offset;
    if (offset < runStart && runStart - offset <= SeamSize) {
      done = std::min(count, static_cast<std::size_t>(runStart - offset));
      std::memcpy(into, Seam + SeamSize - (runStart - offset), done);
    }
    TBlock block = Held;
    for (std::uint64_t k = Block;; ++k) {
      for (std::size_t r = k == Block ? Run : 0; r < block.Runs->size() && done < count; ++r) {
        const disc::TRun& run = (*block.Runs)[r];
        const std::uint64_t next = offset + done;
        if (run.Offset + run.Size <= next) continue;
        if (run.Offset > next) break;
        const std::size_t within = static_cast<std::size_t>(next - run.Offset);
        const std::size_t take = std::min(run.Size - within, count - done);
        std::memcpy(into + done, run.Data + within, take);
        done += take;
      }
      if (done == count || !block.More) return done;
      if (k > Block || !Has(k + 1)) break;
      block = Take(k + 1);
    }
    return done + Source.ReadAt(offset + done, into + done, count - done);
  }

  // ScanLookahead bytes from stream offset `at` on, for a candidate too
  // near the end of what lies in memory in one piece (a sector's user data,
  // a block); fewer only where the stream ends; `more` whether it goes on.
  const std::uint8_t* Window(std::uint64_t at, std::size_t& size, bool& more) {
    if (!(at >= WindowStart && at < WindowStart + WindowSize &&
          (WindowStart + WindowSize - at >= ScanLookahead || !WindowMore))) {
      WindowStart = at;
      WindowSize = Copy(at, Buffers.Joined.get(), WindowCapacity);
      WindowMore = WindowSize == WindowCapacity;
    }
    const std::size_t have = static_cast<std::size_t>(WindowStart + WindowSize - at);
    size = std::min(have, ScanLookahead);
    more = have > ScanLookahead || WindowMore;
    return Buffers.Joined.get() + (at - WindowStart);
  }

private:
  struct TSlot {
    bool Read = false;
    std::uint64_t Index = 0;
    const std::vector<disc::TRun>* Runs = nullptr;
    bool More = false;
  };
  static constexpr std::size_t WindowCapacity = 2 * ScanLookahead;
  const disc::TByteSource& Source;
  TBuffers& Buffers;
  TPart& Part;
  TSlot Slots[2];
  std::uint64_t End = 0;
  // Where the scan is.
  std::uint64_t Block = 0;
  TBlock Held;
  std::size_t Run = 0;
  const std::uint8_t* Seam = nullptr;
  std::size_t SeamSize = 0;
  // What the window holds.
  std::uint64_t WindowStart = 0;
  std::size_t WindowSize = 0;
  bool WindowMore = false;
};

}  // namespace

TScanStats ScanStream(const disc::TByteSource& source, const THitSink& sink, const TBlockDone& blockDone) {
  return ScanPart(source, TPart(), sink, blockDone);
}

void TSharedBlock::Read() {
  std::call_once(Once, [this] {
    try {
      Bytes.reset(new std::uint8_t[ScanBlockSize]);
      BlockMore = Source.ReadBlock(0, Bytes.get(), ScanBlockSize, BlockRuns);
    } catch (...) {
      Error = std::current_exception();
    }
  });
  if (Error) std::rethrow_exception(Error);
}

TScanStats ScanPart(const disc::TByteSource& source, TPart part, const THitSink& sink, const TBlockDone& blockDone) {
  TScanStats stats;
  // Buffers kept from stream to stream: a disc has thousands of files.
  static thread_local std::unique_ptr<TBuffers> kept;
  if (!kept) kept.reset(new TBuffers);
  TBuffers* buffers = kept.get();
  struct TRelease {
    TBuffers* Buffers;
    ~TRelease() {
      // A large picture's bytes are not kept for the next stream.
      if (Buffers->Own.capacity() > 4 * ScanBlockSize) std::vector<std::uint8_t>().swap(Buffers->Own);
    }
  } release{buffers};
  TPartReader reader(source, *buffers, part);
  const TCopyBytes copy = [&reader](std::uint64_t offset, std::uint8_t* into, std::size_t count) {
    return reader.Copy(offset, into, count);
  };
  TScan scan(copy, sink, buffers->Own);

  // The last bytes of the runs before, for an identifier split between two.
  std::uint8_t seam[8];
  std::size_t seamSize = 0;
  std::uint64_t seamStart = 0;
  std::uint64_t offset = 0;
  for (std::uint64_t k = 0;; ++k) {
    // Past its last block a part looks only at the offsets before the next
    // part whose identifier ends in it.
    const bool beyond = k == part.Blocks;
    if (!beyond && part.Cancelled && part.Cancelled()) break;
    const TBlock block = reader.Take(k);
    if (k == 0 && part.Started) part.Started();
    const std::uint64_t ownEnd = beyond ? reader.PartEnd() : UINT64_MAX;
    const std::vector<disc::TRun>& runs = *block.Runs;
    for (std::size_t r = 0; r < runs.size(); ++r) {
      const disc::TRun& run = runs[r];
      if (beyond && (seamSize == 0 || seamStart >= ownEnd)) break;
      const bool last = !block.More && r + 1 == runs.size();
      if (seamSize == 0) seamStart = run.Offset;
      // Offsets before this run whose four bytes end in it.
      const std::size_t added = std::min<std::size_t>(3, run.Size);
      std::memcpy(seam + seamSize, run.Data, added);
      for (std::size_t i = 0; i < seamSize; ++i) {
        if (i + 4 > seamSize + added || !IdentifierAt(seam + i) || seamStart + i >= ownEnd) continue;
        ++stats.Candidates;
        reader.At(k, block, r, seam, seamSize);
        std::size_t size = 0;
        bool after = false;
        const std::uint8_t* bytes = reader.Window(seamStart + i, size, after);
        scan.Judge(seamStart + i, bytes, size, after);
      }
      for (std::size_t at = beyond ? run.Size : FindIdentifier(run.Data, 0, run.Size, run.Size); at < run.Size;
           at = FindIdentifier(run.Data, at + 1, run.Size, run.Size)) {
        ++stats.Candidates;
        reader.At(k, block, r, seam, seamSize);
        // Every candidate is judged on the same number of bytes, however
        // the stream came in pieces, so what is found never depends on it.
        const std::size_t here = run.Size - at;
        if (here >= ScanLookahead || last) {
          scan.Judge(run.Offset + at, run.Data + at, std::min(here, ScanLookahead), here > ScanLookahead || !last);
        } else {
          std::size_t size = 0;
          bool after = false;
          const std::uint8_t* bytes = reader.Window(run.Offset + at, size, after);
          scan.Judge(run.Offset + at, bytes, size, after);
        }
      }
      // Keep the last three bytes of everything so far.
      seamSize += added;
      if (run.Size >= 3) {
        std::memcpy(seam, run.Data + run.Size - 3, 3);
        seamSize = 3;
        seamStart = run.Offset + run.Size - 3;
      } else if (seamSize > 3) {
        std::memmove(seam, seam + seamSize - 3, 3);
        seamStart += seamSize - 3;
        seamSize = 3;
      }
      offset = run.Offset + run.Size;
    }
    if (beyond) break;
    stats.Bytes = offset;
    if (blockDone) blockDone();
    if (!block.More || runs.empty()) break;
  }
  return stats;
}

bool JudgeAt(const disc::TByteSource& source, std::uint64_t offset, THit& hit) {
  // Left unset: only the bytes read are looked at, and zeroing the 64 kB
  // window cost more than judging the texture in it. One a thread, kept:
  // a command that judges fifty names faulted in fresh pages for most.
  thread_local const std::unique_ptr<std::uint8_t[]> window(new std::uint8_t[ScanLookahead + 1]);
  std::vector<std::uint8_t> own;
  const std::size_t got = source.ReadAt(offset, window.get(), ScanLookahead + 1);
  if (got < 4 || !IdentifierAt(window.get())) return false;
  bool found = false;
  const THitSink sink = [&](const THit& h) { hit = h, found = true; };
  const TCopyBytes copy = [&source](std::uint64_t at, std::uint8_t* into, std::size_t count) {
    return source.ReadAt(at, into, count);
  };
  TScan scan(copy, sink, own, true);
  scan.Judge(offset, window.get(), std::min(got, ScanLookahead), got > ScanLookahead);
  return found;
}

std::size_t HitReadBound(const THit& hit) {
  const std::uint64_t promised = PromisedBytes(hit.Layout);
  if (hit.Size >= promised) return static_cast<std::size_t>(hit.Size);
  return static_cast<std::size_t>(std::min<std::uint64_t>(promised, decode::MaxTimFileBytes));
}

THitRead ReadHitBytes(const disc::TByteSource& source, const THit& hit, std::uint8_t* out, std::size_t& size) {
  const std::size_t want = HitReadBound(hit);
  size = source.ReadAt(hit.Offset, out, want);
  const std::uint64_t promised = PromisedBytes(hit.Layout);
  if (hit.Size >= promised) return size == hit.Size ? THitRead::Whole : THitRead::Ended;
  if (size < hit.Size) return THitRead::Ended;
  std::uint8_t next;
  if (want < promised && size == want && source.ReadAt(hit.Offset + want, &next, 1) == 1) return THitRead::TooLarge;
  const decode::TTimReadResult whole = decode::ReadTimLayout({out, size});
  if (whole.Status != decode::TTimStatus::Ok || whole.Picture.FileSize < hit.Size) return THitRead::Changed;
  size = static_cast<std::size_t>(whole.Picture.FileSize);
  return THitRead::Whole;
}

THitRead ReadHitBytes(const disc::TByteSource& source, const THit& hit, std::vector<std::uint8_t>& bytes) {
  bytes.resize(HitReadBound(hit));
  std::size_t size = 0;
  const THitRead read = ReadHitBytes(source, hit, bytes.data(), size);
  bytes.resize(size);
  return read;
}

std::string HitReadReason(THitRead read, const THit& hit) {
  switch (read) {
    case THitRead::Whole: break;
    case THitRead::Ended: return "the input ended while it was read";
    case THitRead::TooLarge:
      return "the TIM claims " + std::to_string(PromisedBytes(hit.Layout)) + " bytes, more than the " +
             std::to_string(decode::MaxTimFileBytes) + " any reader takes";
    case THitRead::Changed: return "the input changed while it was read";
  }
  return {};
}

std::vector<std::uint8_t> ReadHitBytes(const disc::TByteSource& source, const THit& hit) {
  std::vector<std::uint8_t> bytes;
  const THitRead read = ReadHitBytes(source, hit, bytes);
  if (read != THitRead::Whole) throw rtl::EToolError(HitReadReason(read, hit));
  return bytes;
}

}  // namespace scan
