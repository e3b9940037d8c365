#include "scan/ScanInput.h"

namespace scan {

void ScanInput(const disc::TInput& input, bool all, TScanCounts& counts,
               const std::function<void(const TFoundHit&)>& found, const TBlockDone& blockDone) {
  for (const disc::TStream& stream : input.Streams) {
    ScanStream(
        *stream.Source,
        [&](const THit& hit) {
          if (hit.Confidence == TConfidence::Low && !all) {
            ++counts.HiddenLow;
            return;
          }
          ++counts.Hits;
          found({&stream, hit, stream.HitName(hit.Offset)});
        },
        blockDone);
  }
}

std::vector<std::string> HitWarnings(const THit& hit) {
  std::vector<std::string> names;
  for (unsigned i = 0; i < static_cast<unsigned>(decode::TTimWarning::Count); ++i)
    if (hit.Layout.Has(static_cast<decode::TTimWarning>(i)))
      names.push_back(decode::TimWarningName(static_cast<decode::TTimWarning>(i)));
  for (unsigned i = 0; i < static_cast<unsigned>(TScanWarning::Count); ++i)
    if (hit.Has(static_cast<TScanWarning>(i))) names.push_back(ScanWarningName(static_cast<TScanWarning>(i)));
  return names;
}

}  // namespace scan
