// The bytes a change makes of an image file, before and after: what both
// patch formats are written from and read into.
#pragma once

#include <cstdint>
#include <vector>

#include "disc/ByteSource.h"
#include "disc/Patch.h"

namespace patch {

// Bytes [Offset, Offset + New.size()) of an image file. Old is what the
// original holds there: shorter only where the original ends first.
struct TRegion {
  std::uint64_t Offset = 0;
  std::vector<std::uint8_t> Old, New;
};

// What `patch` makes of `base` (its image as it is, `baseSize` bytes): in
// a raw image whole sectors, their codes computed again as disc::ApplyPatch
// writes them; elsewhere the pieces' own bytes. Throws rtl::EToolError.
std::vector<TRegion> PatchedRegions(const disc::TPatch& patch, const disc::TByteSource& base, std::uint64_t baseSize);

// The runs of bytes that differ between Old and New in `region` (a byte past
// the end of Old differs), gaps shorter than `join` bytes taken in:
// [begin, end) pairs within the region.
std::vector<std::pair<std::size_t, std::size_t>> DifferingRuns(const TRegion& region, std::size_t join);
// The same of `size` new bytes over `beforeSize` old ones.
std::vector<std::pair<std::size_t, std::size_t>> DifferingRuns(const std::uint8_t* fresh, std::size_t size,
                                                                const std::uint8_t* before, std::size_t beforeSize,
                                                                std::size_t join);

}  // namespace patch
