// A long stream scanned in parts side by side: what ScanInput's jobs and
// the scanner share, and no caller of either needs.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "disc/ByteSource.h"
#include "scan/Scanner.h"

namespace scan {

// A long stream is scanned in parts side by side (ScanInput), each from a
// source of its own (disc::TByteSource::From). A part's first block is read
// once and shared with the part before, which judges the candidates near
// its end on it.
class TSharedBlock {
public:
  explicit TSharedBlock(const disc::TByteSource& source) : Source(source) {}
  // Reads the block on whichever thread asks first; the others wait for
  // it. Throws what reading threw.
  void Read();
  const std::vector<disc::TRun>& Runs() const { return BlockRuns; }
  bool More() const { return BlockMore; }

private:
  const disc::TByteSource& Source;
  std::once_flag Once;
  std::unique_ptr<std::uint8_t[]> Bytes;
  std::vector<disc::TRun> BlockRuns;
  bool BlockMore = false;
  std::exception_ptr Error;
};

struct TPart {
  std::uint64_t Blocks = UINT64_MAX;  // blocks it owns; UINT64_MAX: to the stream's end
  TSharedBlock* First = nullptr;      // its block 0, when shared
  TSharedBlock* Next = nullptr;       // the next part's block 0, its block `Blocks`
  // Asked before each block: the part's hits are no longer wanted.
  std::function<bool()> Cancelled;
  // Once its first block is read.
  std::function<void()> Started;
  // When its own sectors turn out to hold other than 2,048 bytes of user
  // data: every later part's offsets are wrong, and this one runs on to
  // the stream's end.
  std::function<void()> BecameIrregular;
};

// Scans a part as ScanStream scans a whole stream: the hits that start in
// its blocks, at offsets of `source`, in order.
TScanStats ScanPart(const disc::TByteSource& source, TPart part, const THitSink& sink,
                    const TBlockDone& blockDone = {});

}  // namespace scan
