// The frame buffer's picture as PNG, compressed in bands on the cores:
// libspng writes one stream only, so the file's chunks are written here.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace image {

// An opaque picture of `height` rows of `width` R, G, B pixels, one row
// after another: the frame buffer's picture, up to 8,192 x 512 pixels,
// made once for a whole disc after a scan. Its rows are compressed in
// bands of a fixed number of rows on `threads` threads (0: every usable
// core), at zlib level 1 with the Up filter (the least time, and the
// smallest files, on frame buffers of textures and checker:
// bench/README.md); the file is the same whatever the threads. Throws
// rtl::EToolError when zlib refuses.
std::vector<std::uint8_t> EncodeRgbPng(unsigned width, unsigned height, const std::uint8_t* rgb, unsigned threads = 0);

// Writes the picture's rows for one thread's bands, on that thread, each
// band's rows in order: the picture need not exist whole, each row made as
// it is compressed.
class TRowWriter {
public:
  virtual ~TRowWriter() = default;
  // Row y, width x 3 bytes of R, G, B, into `out`.
  virtual void WriteRow(unsigned y, std::uint8_t* out) = 0;
};

// Makes the writer of one thread; called once a thread, on the calling
// thread, before any band starts.
using TRowWriters = std::function<std::unique_ptr<TRowWriter>()>;

// As above, the rows made by `writers`: each band also writes the row above
// its first, which the Up filter subtracts.
std::vector<std::uint8_t> EncodeRgbPng(unsigned width, unsigned height, const TRowWriters& writers,
                                       unsigned threads = 0);

// The same on threads started beforehand: made as soon as a picture is
// known to come, while its rows cannot be drawn yet (the TIMs that show
// are still being read), its threads have started and made their zlib
// state by the time the bands begin. Up to MaxThreads threads, the calling
// thread among them (0: every usable core); the file is the same whatever
// the threads.
class TRgbPngEncoder {
public:
  static constexpr unsigned MaxThreads = 16;
  explicit TRgbPngEncoder(unsigned threads = 0);
  ~TRgbPngEncoder();
  TRgbPngEncoder(const TRgbPngEncoder&) = delete;
  TRgbPngEncoder& operator=(const TRgbPngEncoder&) = delete;

  // As EncodeRgbPng; one picture at a time.
  std::vector<std::uint8_t> Encode(unsigned width, unsigned height, const TRowWriters& writers);
  // Tells the threads to end, without waiting for them: for a caller with
  // no picture left, so that they end while it writes the file rather
  // than when it is done. A picture encoded after it is the same file,
  // made on the calling thread alone.
  void Release();

private:
  struct TWorker;
  struct TJob;
  void Start(unsigned k);
  void Serve(unsigned k);
  void Compress(TJob& job, unsigned k);
  void CompressBands(TJob& job, unsigned k);

  std::vector<TWorker> Workers;  // [0]: the calling thread's
  std::mutex Lock;
  std::condition_variable Posted, Finished;
  TJob* Job = nullptr;      // the picture at hand, while threads may join in
  unsigned Generation = 0;  // pictures posted
  unsigned Active = 0;      // threads working on the picture at hand
  unsigned Launched = 0;    // threads past starting the next, or that never will be
  bool Stop = false;
};

}  // namespace image
