// What `timkit scan` and `timkit extract` share: opening each input by what
// it holds, scanning every stream of it with a progress line, and the words
// a hit is described with.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "scan/Disc.h"
#include "scan/Scanner.h"

namespace timkit {

// One hit as the commands see it: where, and its stable name.
struct TFoundHit {
  const scan::TStream* Stream;
  scan::THit Hit;
  std::string Name;  // "DATA/TEX.BIN@0x800"
};

struct TScanCounts {
  std::uint64_t Hits = 0;        // listed
  std::uint64_t HiddenLow = 0;   // low-confidence hits left out without --all
};

// Scans every stream of `input` and hands each listed hit to `found` (low
// ones only when `all`). Draws "scanning FILE: N %" on standard error when
// it is a terminal and the input is over 64 MB. Throws scan::EScanError.
void ScanInput(const scan::TInput& input, bool all, TScanCounts& counts,
               const std::function<void(const TFoundHit&)>& found);

// Every warning of a hit, the reader's and the scanner's: "no-palette".
std::vector<std::string> HitWarnings(const scan::THit& hit);

// "4-bit", "8-bit", "15-bit", "24-bit", "mixed", "mode 5"...
const char* ModeName(unsigned mode);

}  // namespace timkit
