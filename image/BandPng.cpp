#include "image/BandPng.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>

#include "image/PngHeader.h"
#include "rtl/Cpu.h"
#include "rtl/Endian.h"
#include "rtl/ToolFiles.h"

namespace image {

namespace {

// A chunk of `size` bytes, which `put` appends to `out`.
template <class TPut>
void PutChunk(std::vector<std::uint8_t>& out, const char* type, std::size_t size, TPut put) {
  rtl::PutBigLong(out, static_cast<std::uint32_t>(size));
  const std::size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  put();
  rtl::PutBigLong(out, libdeflate_crc32(0, &out[start], size + 4));
}

// Rows a band. Fixed, so that the file is the same on any number of
// cores; small enough that the frame buffer's 512 rows make 16 bands, which
// keep eight cores busy though bands differ in what they draw.
constexpr unsigned BandRows = 32;

// An 8 kB window and little memory for the matches: after the Up filter
// what repeats lies within a row, and zlib's usual 256 kB of state were
// pages to fault in for every thread, for files no smaller.
constexpr int BandWindowBits = 13, BandMemLevel = 4;

// A band's rows filtered and compressed as raw deflate data that ends on a
// byte boundary (Z_SYNC_FLUSH), or, for the last band, ends the stream:
// bands so made join into one stream.
struct TBand {
  unsigned Worker = 0;             // the thread that compressed it
  std::size_t At = 0, Size = 0;    // its bytes in that thread's output
  std::uint32_t Adler = 1;         // of its filtered rows
  std::size_t RawBytes = 0;
  bool Done = false;
};

// One row less the row above it, byte by byte.
void UpFilter(const std::uint8_t* __restrict row, const std::uint8_t* __restrict above, std::uint8_t* __restrict out,
              std::size_t count) {
  for (std::size_t x = 0; x < count; ++x) out[x] = static_cast<std::uint8_t>(row[x] - above[x]);
}

}  // namespace

// One picture's bands, taken in turn by the threads.
struct TRgbPngEncoder::TJob {
  TJob(unsigned width, unsigned height) : Width(width), Height(height), Bands((height + BandRows - 1) / BandRows) {}
  const unsigned Width, Height;
  std::vector<TBand> Bands;
  std::atomic<unsigned> Next{0};                     // the next band to take
  std::vector<std::unique_ptr<TRowWriter>> Writers;  // one a thread
};

// What one thread keeps across the bands and pictures it takes: its zlib
// state and one output for all its bands, made before the first band, so
// that no band waits on them or faults in fresh pages of its own.
struct TRgbPngEncoder::TWorker {
  z_stream Z{};
  int Error = Z_OK;
  bool Ready = false;
  std::vector<std::uint8_t> Out;
  std::size_t Used = 0;
  std::exception_ptr Thrown;  // in the picture at hand
  std::thread Next;           // the thread after this one, which this one started

  void Prepare() {
    Error = deflateInit2(&Z, 1, Z_DEFLATED, -BandWindowBits, BandMemLevel, Z_DEFAULT_STRATEGY);
    Ready = Error == Z_OK;
    if (Ready) Out.resize(std::size_t{1} << 16);
  }
  ~TWorker() {
    if (Ready) deflateEnd(&Z);
  }
};

namespace {

std::exception_ptr ZlibFailure(int error) {
  if (error == Z_MEM_ERROR) return std::make_exception_ptr(std::bad_alloc());
  return std::make_exception_ptr(rtl::EToolError("cannot encode PNG: zlib error " + std::to_string(error)));
}

}  // namespace

TRgbPngEncoder::TRgbPngEncoder(unsigned threads)
    : Workers(std::clamp(threads ? threads : rtl::UsableCores(), 1u, MaxThreads)) {
  // The others start first: they take longer to be ready than this one.
  if (Workers.size() > 1) Start(1);
  Workers[0].Prepare();
}

// Every thread is told to stop at once and ends on its own, and only then
// joined: joined down the chain they were started in, each ended only
// after the next, one at a time, which took over a millisecond.
TRgbPngEncoder::~TRgbPngEncoder() {
  Release();
  {
    // Until then a thread may still be storing the next one's handle.
    std::unique_lock<std::mutex> hold(Lock);
    Finished.wait(hold, [&] { return Launched + 1 == Workers.size(); });
  }
  for (TWorker& worker : Workers)
    if (worker.Next.joinable()) worker.Next.join();
}

void TRgbPngEncoder::Release() {
  {
    const std::lock_guard<std::mutex> hold(Lock);
    Stop = true;
  }
  Posted.notify_all();
}

// Thread k - 1 starts thread k, so that no thread, the caller's least of
// all, waits for all the others to start. One that cannot be started
// leaves its bands to the rest, and those it would have started count as
// launched.
void TRgbPngEncoder::Start(unsigned k) {
  try {
    Workers[k - 1].Next = std::thread(&TRgbPngEncoder::Serve, this, k);
  } catch (const std::system_error&) {
    {
      const std::lock_guard<std::mutex> hold(Lock);
      Launched += static_cast<unsigned>(Workers.size()) - k;
    }
    Finished.notify_all();
  }
}

void TRgbPngEncoder::Serve(unsigned k) {
  if (k + 1 < Workers.size()) Start(k + 1);
  {
    const std::lock_guard<std::mutex> hold(Lock);
    ++Launched;
  }
  Finished.notify_all();
  TWorker& worker = Workers[k];
  worker.Prepare();
  unsigned seen = 0;
  for (;;) {
    TJob* job = nullptr;
    {
      std::unique_lock<std::mutex> hold(Lock);
      Posted.wait(hold, [&] { return Stop || (Job && Generation != seen); });
      if (Stop) break;
      seen = Generation;
      job = Job;
      ++Active;
    }
    Compress(*job, k);
    {
      const std::lock_guard<std::mutex> hold(Lock);
      --Active;
    }
    Finished.notify_one();
  }
}

void TRgbPngEncoder::Compress(TJob& job, unsigned k) {
  TWorker& worker = Workers[k];
  if (!worker.Ready) return;  // its bands go to the others
  try {
    CompressBands(job, k);
  } catch (...) {
    worker.Thrown = std::current_exception();
  }
  if (worker.Thrown) job.Next = static_cast<unsigned>(job.Bands.size());  // the others stop too
}

void TRgbPngEncoder::CompressBands(TJob& job, unsigned k) {
  TWorker& worker = Workers[k];
  z_stream& z = worker.Z;
  TRowWriter& writer = *job.Writers[k];
  const std::size_t stride = std::size_t{job.Width} * 3;
  // This row and the one above, taking turns.
  std::vector<std::uint8_t> rows(2 * stride), line(stride + 1);
  line[0] = 2;  // Up: each byte less the one above it
  for (unsigned b; (b = job.Next++) < job.Bands.size();) {
    if (const int error = deflateReset(&z)) std::rethrow_exception(ZlibFailure(error));
    TBand& band = job.Bands[b];
    band.Worker = k;
    band.At = worker.Used;
    const unsigned top = b * BandRows, bottom = std::min(top + BandRows, job.Height);
    std::uint8_t* row = rows.data();
    std::uint8_t* above = row + stride;
    if (top > 0) writer.WriteRow(top - 1, above);
    for (unsigned y = top; y < bottom; ++y) {
      writer.WriteRow(y, row);
      if (y == 0) std::memcpy(&line[1], row, stride);
      else UpFilter(row, above, &line[1], stride);
      std::swap(row, above);
      // libdeflate's Adler-32, several times zlib's speed: over every row it
      // took a third of the time deflate did.
      band.Adler = libdeflate_adler32(band.Adler, line.data(), line.size());
      band.RawBytes += line.size();
      z.next_in = line.data();
      z.avail_in = static_cast<uInt>(line.size());
      const int flush = y + 1 < bottom ? Z_NO_FLUSH : b + 1 == job.Bands.size() ? Z_FINISH : Z_SYNC_FLUSH;
      // Called again while it fills the output, which grows as it fills,
      // so that only what is written is touched.
      do {
        const std::size_t used = band.At + z.total_out;
        if (used == worker.Out.size()) worker.Out.resize(used * 2);
        z.next_out = worker.Out.data() + used;
        z.avail_out = static_cast<uInt>(worker.Out.size() - used);
        if (deflate(&z, flush) == Z_STREAM_ERROR) std::rethrow_exception(ZlibFailure(Z_STREAM_ERROR));
      } while (z.avail_out == 0);
    }
    band.Size = z.total_out;
    band.Done = true;
    worker.Used += band.Size;
  }
}

std::vector<std::uint8_t> TRgbPngEncoder::Encode(unsigned width, unsigned height, const TRowWriters& writers) {
  const TPngHeader ihdr = PngHeader(width, height, PngTruecolour);
  TJob job(width, height);
  for (std::size_t i = 0; i < Workers.size(); ++i) job.Writers.push_back(writers());
  for (TWorker& worker : Workers) {
    worker.Used = 0;
    worker.Thrown = nullptr;
  }
  {
    const std::lock_guard<std::mutex> hold(Lock);
    Job = &job;
    ++Generation;
  }
  Posted.notify_all();
  Compress(job, 0);
  {
    // Every band is taken; a thread that has not joined in yet no longer
    // may, and those that did have let go of the job.
    std::unique_lock<std::mutex> hold(Lock);
    Job = nullptr;
    Finished.wait(hold, [&] { return Active == 0; });
  }
  for (const TBand& band : job.Bands) {
    if (band.Done) continue;
    for (const TWorker& worker : Workers)
      if (worker.Thrown) std::rethrow_exception(worker.Thrown);
    std::rethrow_exception(ZlibFailure(Workers[0].Error));  // no thread could start zlib
  }

  // The zlib stream: its header (deflate with the bands' window, fastest,
  // its check bits), the bands in order, and the Adler-32 of them all.
  const auto method = static_cast<std::uint8_t>((BandWindowBits - 8) << 4 | 8);
  std::size_t streamSize = 2 + 4;
  for (const TBand& band : job.Bands) streamSize += band.Size;
  const auto putStream = [&](std::vector<std::uint8_t>& out) {
    out.insert(out.end(), {method, static_cast<std::uint8_t>(31 - method * 256 % 31)});
    uLong adler = 1;
    for (const TBand& band : job.Bands) {
      const std::uint8_t* bytes = Workers[band.Worker].Out.data() + band.At;
      out.insert(out.end(), bytes, bytes + band.Size);
      adler = adler32_combine(adler, band.Adler, static_cast<z_off_t>(band.RawBytes));
    }
    rtl::PutBigLong(out, static_cast<std::uint32_t>(adler));
  };

  std::vector<std::uint8_t> header;
  rtl::PutBigLong(header, ihdr.Width);
  rtl::PutBigLong(header, ihdr.Height);
  // Deflate, adaptive filtering, no interlace.
  header.insert(header.end(), {ihdr.BitDepth, ihdr.ColourType, 0, 0, 0});
  std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  png.reserve(png.size() + 3 * 12 + header.size() + streamSize);
  PutChunk(png, "IHDR", header.size(), [&] { png.insert(png.end(), header.begin(), header.end()); });
  PutChunk(png, "IDAT", streamSize, [&] { putStream(png); });
  PutChunk(png, "IEND", 0, [] {});
  return png;
}

namespace {

// The rows of a picture held whole.
class TWholeRows : public TRowWriter {
public:
  TWholeRows(const std::uint8_t* rgb, std::size_t stride) : Rgb(rgb), Stride(stride) {}
  void WriteRow(unsigned y, std::uint8_t* out) override { std::memcpy(out, Rgb + y * Stride, Stride); }

private:
  const std::uint8_t* Rgb;
  std::size_t Stride;
};

}  // namespace

std::vector<std::uint8_t> EncodeRgbPng(unsigned width, unsigned height, const std::uint8_t* rgb, unsigned threads) {
  const std::size_t stride = std::size_t{width} * 3;
  return EncodeRgbPng(width, height, [rgb, stride] { return std::make_unique<TWholeRows>(rgb, stride); }, threads);
}

std::vector<std::uint8_t> EncodeRgbPng(unsigned width, unsigned height, const TRowWriters& writers, unsigned threads) {
  // No more threads than bands.
  const unsigned bands = std::max(1u, (height + BandRows - 1) / BandRows);
  return TRgbPngEncoder(std::min(threads ? threads : rtl::UsableCores(), bands)).Encode(width, height, writers);
}

}  // namespace image
