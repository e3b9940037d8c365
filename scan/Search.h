// The search for the TIM identifier (10 00 00 00) at every byte offset: the
// scanner's inner loop, so it is vectorised where the processor allows.
#pragma once

#include <cstddef>
#include <cstdint>

namespace scan {

enum class TSearchPath { Plain, Sse2, Avx2, Avx512 };  // in order: each runs where the next does

inline bool IdentifierAt(const std::uint8_t* p) { return p[0] == 0x10 && p[1] == 0 && p[2] == 0 && p[3] == 0; }

// The best path this processor runs.
TSearchPath BestSearchPath();

// The first offset p in [from, end) where data[p..p+4) is the identifier,
// or `end`; only bytes below `size` are read (p + 4 <= size). A path the
// processor lacks is taken as the best it has.
std::size_t FindIdentifier(const std::uint8_t* data, std::size_t from, std::size_t end, std::size_t size,
                           TSearchPath path = BestSearchPath());

}  // namespace scan
