#include "tools/timkit/ScanInputs.h"

#include <unistd.h>

#include <cstdio>

namespace timkit {

namespace {

constexpr std::uint64_t ProgressFrom = std::uint64_t{64} << 20;

}  // namespace

void ScanInput(const scan::TInput& input, bool all, TScanCounts& counts,
               const std::function<void(const TFoundHit&)>& found) {
  const bool shown = input.Bytes > ProgressFrom && isatty(STDERR_FILENO) == 1;
  int lastPercent = -1;
  const scan::TProgress progress = [&] {
    if (!shown) return;
    const int percent = static_cast<int>(std::min<std::uint64_t>(100, input.BytesRead() * 100 / input.Bytes));
    if (percent == lastPercent) return;
    lastPercent = percent;
    std::fprintf(stderr, "\rscanning %s: %d %%", input.Path.c_str(), percent);
    std::fflush(stderr);
  };
  for (const scan::TStream& stream : input.Streams) {
    scan::ScanStream(
        *stream.Source,
        [&](const scan::THit& hit) {
          if (hit.Confidence == scan::TConfidence::Low && !all) {
            ++counts.HiddenLow;
            return;
          }
          ++counts.Hits;
          found({&stream, hit, stream.HitName(hit.Offset)});
        },
        progress);
  }
  if (shown) std::fprintf(stderr, "\r\033[K");
}

std::vector<std::string> HitWarnings(const scan::THit& hit) {
  std::vector<std::string> names;
  for (unsigned i = 0; i < static_cast<unsigned>(decode::TTimWarning::Count); ++i)
    if (hit.Layout.Has(static_cast<decode::TTimWarning>(i)))
      names.push_back(decode::TimWarningName(static_cast<decode::TTimWarning>(i)));
  for (unsigned i = 0; i < static_cast<unsigned>(scan::TScanWarning::Count); ++i)
    if (hit.Has(static_cast<scan::TScanWarning>(i))) names.push_back(scan::ScanWarningName(static_cast<scan::TScanWarning>(i)));
  return names;
}

const char* ModeName(unsigned mode) {
  static const char* const names[] = {"4-bit", "8-bit", "15-bit", "24-bit", "mixed", "mode 5", "mode 6", "mode 7"};
  return names[mode & 7];
}

}  // namespace timkit
