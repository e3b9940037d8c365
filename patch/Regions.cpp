#include "patch/Regions.h"

#include <algorithm>
#include <cstring>

#include "disc/SectorCodes.h"
#include "disc/Sectors.h"

namespace patch {

using rtl::EToolError;

namespace {

using disc::TSpan;

// The joined span holding `offset`.
std::size_t SpanOf(const std::vector<TSpan>& spans, std::uint64_t offset) {
  const auto it = std::upper_bound(spans.begin(), spans.end(), offset,
                                   [](std::uint64_t o, const TSpan& s) { return o < s.Begin; });
  return static_cast<std::size_t>(it - spans.begin()) - 1;
}

void Overlay(const std::vector<TSpan>& spans, std::vector<std::vector<std::uint8_t>>& bytes,
             const std::vector<disc::TPatchPiece>& pieces) {
  for (const disc::TPatchPiece& piece : pieces) {
    if (piece.Size() == 0) continue;
    const std::size_t i = SpanOf(spans, piece.FileOffset);
    std::memcpy(bytes[i].data() + (piece.FileOffset - spans[i].Begin), piece.Data(), piece.Size());
  }
}

}  // namespace

std::vector<TRegion> PatchedRegions(const disc::TPatch& patch, const disc::TByteSource& base, std::uint64_t baseSize) {
  const bool raw = patch.SectorSize == disc::RawSectorSize;
  const std::vector<TSpan> spans = disc::PatchSpans(patch, baseSize);
  std::vector<std::vector<std::uint8_t>> bytes;
  std::vector<TRegion> regions;
  for (const TSpan& s : spans) {
    TRegion region;
    region.Offset = s.Begin;
    region.Old.resize(static_cast<std::size_t>(s.End - s.Begin));
    if (base.ReadAt(s.Begin, region.Old.data(), region.Old.size()) != region.Old.size())
      throw EToolError("the file ended before the bytes to be written");
    bytes.push_back(region.Old);
    regions.push_back(std::move(region));
  }
  Overlay(spans, bytes, patch.Pieces);
  std::vector<std::uint8_t*> changed;
  for (std::size_t i = 0; i < regions.size(); ++i) {
    TRegion& region = regions[i];
    region.New = std::move(bytes[i]);
    if (!raw) continue;
    for (std::size_t at = 0; at + disc::RawSectorSize <= region.New.size(); at += disc::RawSectorSize)
      if (std::memcmp(region.New.data() + at, region.Old.data() + at, disc::RawSectorSize) != 0)
        changed.push_back(region.New.data() + at);
  }
  disc::WriteSectorCodes(changed);
  return regions;
}

std::vector<std::pair<std::size_t, std::size_t>> DifferingRuns(const std::uint8_t* fresh, std::size_t size,
                                                                const std::uint8_t* before, std::size_t beforeSize,
                                                                std::size_t join) {
  std::vector<std::pair<std::size_t, std::size_t>> runs;
  const std::size_t old = std::min(size, beforeSize);
  const auto sameEight = [&](std::size_t at) { return std::memcmp(fresh + at, before + at, 8) == 0; };
  std::size_t i = 0;
  while (i < size) {
    // Most bytes are as they were: skipped eight at a time.
    while (i + 8 <= old && sameEight(i)) i += 8;
    if (i >= size) break;
    if (i < old && fresh[i] == before[i]) {
      ++i;
      continue;
    }
    const std::size_t begin = i;
    while (i < size && !(i < old && fresh[i] == before[i])) ++i;
    if (!runs.empty() && begin - runs.back().second < join) runs.back().second = i;
    else runs.push_back({begin, i});
  }
  return runs;
}

std::vector<std::pair<std::size_t, std::size_t>> DifferingRuns(const TRegion& region, std::size_t join) {
  return DifferingRuns(region.New.data(), region.New.size(), region.Old.data(), region.Old.size(), join);
}

}  // namespace patch
