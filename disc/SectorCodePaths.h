// The two ways the sector codes are computed: the portable code every
// machine runs, and the processor's vector instructions where it has
// them. SectorCodes.h takes the fastest this processor offers; this header
// lets the tests hold each way against the other on any one machine.
#pragma once

#include <cstddef>
#include <cstdint>

#include "disc/SectorLayout.h"

namespace disc {

enum class TCodePath { Portable, Vector };

// Whether this processor has the vector path; where it has not, asking for
// it gives the portable one.
bool HasVectorEdc();

std::uint32_t ComputeEdcBy(TCodePath path, const std::uint8_t* bytes, std::size_t count, std::uint32_t start = 0);

// The same for the P and Q parity, and for all of a sector's codes.
bool HasVectorEcc();
void WriteSectorCodesBy(TCodePath path, std::uint8_t* sector, TSectorKind kind);

}  // namespace disc
