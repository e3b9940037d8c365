#include "image/BandPng.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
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
};

// What one thread keeps across the bands it takes: its zlib state, its two
// rows and one output for all its bands, made once, so that no band
// faults in fresh pages of its own.
struct TWorker {
  std::unique_ptr<TRowWriter> Writer;
  std::vector<std::uint8_t> Out;
  std::size_t Used = 0;
  int Error = Z_OK;
  std::exception_ptr Thrown;  // by the row writer
};

// One row less the row above it, byte by byte.
void UpFilter(const std::uint8_t* __restrict row, const std::uint8_t* __restrict above, std::uint8_t* __restrict out,
              std::size_t count) {
  for (std::size_t x = 0; x < count; ++x) out[x] = static_cast<std::uint8_t>(row[x] - above[x]);
}

// The bands of a picture, taken in turn by as many threads as there are
// cores for them.
class TBandJob {
public:
  TBandJob(unsigned width, unsigned height, const TRowWriters& writers, unsigned threads)
      : Width(width), Height(height), Bands((height + BandRows - 1) / BandRows),
        Workers(std::min<std::size_t>(threads, Bands.size())), Threads(Workers.size() + 1) {
    for (TWorker& worker : Workers) worker.Writer = writers();
  }

  // Every band compressed; throws what a thread met.
  void Run() {
    Work(0);
    for (const TWorker& worker : Workers) {
      if (worker.Thrown) std::rethrow_exception(worker.Thrown);
      if (worker.Error == Z_MEM_ERROR) throw std::bad_alloc();
      if (worker.Error != Z_OK) throw rtl::EToolError("cannot encode PNG: zlib error " + std::to_string(worker.Error));
    }
  }

  // The zlib stream of all bands, appended to `out`.
  void PutStream(std::vector<std::uint8_t>& out) const {
    // The zlib header: deflate with the bands' window, fastest, its check bits.
    const auto method = static_cast<std::uint8_t>((BandWindowBits - 8) << 4 | 8);
    out.insert(out.end(), {method, static_cast<std::uint8_t>(31 - method * 256 % 31)});
    uLong adler = 1;
    for (const TBand& band : Bands) {
      const std::uint8_t* bytes = Workers[band.Worker].Out.data() + band.At;
      out.insert(out.end(), bytes, bytes + band.Size);
      adler = adler32_combine(adler, band.Adler, static_cast<z_off_t>(band.RawBytes));
    }
    rtl::PutBigLong(out, static_cast<std::uint32_t>(adler));
  }

  std::size_t StreamSize() const {
    std::size_t size = 2 + 4;
    for (const TBand& band : Bands) size += band.Size;
    return size;
  }

private:
  // Thread k starts thread k + 1 before it takes a band, so that no thread
  // waits for all the others to start; one that cannot be started leaves
  // its bands to the rest.
  void Work(unsigned k) {
    if (k + 1 < Workers.size()) {
      try {
        Threads[k + 1] = std::thread(&TBandJob::Work, this, k + 1);
      } catch (const std::system_error&) {
      }
    }
    TWorker& worker = Workers[k];
    try {
      Compress(k, worker);
    } catch (...) {
      worker.Thrown = std::current_exception();
    }
    if (worker.Thrown || worker.Error != Z_OK) Next = static_cast<unsigned>(Bands.size());  // the others stop too
    if (Threads[k + 1].joinable()) Threads[k + 1].join();
  }

  void Compress(unsigned k, TWorker& worker) {
    const std::size_t stride = std::size_t{Width} * 3;
    z_stream z{};
    worker.Error = deflateInit2(&z, 1, Z_DEFLATED, -BandWindowBits, BandMemLevel, Z_DEFAULT_STRATEGY);
    if (worker.Error != Z_OK) return;
    struct TEnd {  // also where a row writer throws
      z_stream& Z;
      ~TEnd() { deflateEnd(&Z); }
    } end{z};
    // This row and the one above, taking turns.
    std::vector<std::uint8_t> rows(2 * stride), line(stride + 1);
    line[0] = 2;  // Up: each byte less the one above it
    worker.Out.resize(std::size_t{1} << 16);
    bool first = true;
    for (unsigned b; (b = Next++) < Bands.size();) {
      if (!first && (worker.Error = deflateReset(&z)) != Z_OK) return;
      first = false;
      TBand& band = Bands[b];
      band.Worker = k;
      band.At = worker.Used;
      const unsigned top = b * BandRows, bottom = std::min(top + BandRows, Height);
      std::uint8_t* row = rows.data();
      std::uint8_t* above = row + stride;
      if (top > 0) worker.Writer->WriteRow(top - 1, above);
      for (unsigned y = top; y < bottom; ++y) {
        worker.Writer->WriteRow(y, row);
        if (y == 0) std::memcpy(&line[1], row, stride);
        else UpFilter(row, above, &line[1], stride);
        std::swap(row, above);
        // libdeflate's Adler-32, several times zlib's speed: over every row it
        // took a third of the time deflate did.
        band.Adler = libdeflate_adler32(band.Adler, line.data(), line.size());
        band.RawBytes += line.size();
        z.next_in = line.data();
        z.avail_in = static_cast<uInt>(line.size());
        const int flush = y + 1 < bottom ? Z_NO_FLUSH : b + 1 == Bands.size() ? Z_FINISH : Z_SYNC_FLUSH;
        // Called again while it fills the output, which grows as it fills,
        // so that only what is written is touched.
        do {
          const std::size_t used = band.At + z.total_out;
          if (used == worker.Out.size()) worker.Out.resize(used * 2);
          z.next_out = worker.Out.data() + used;
          z.avail_out = static_cast<uInt>(worker.Out.size() - used);
          if (deflate(&z, flush) == Z_STREAM_ERROR) worker.Error = Z_STREAM_ERROR;
        } while (z.avail_out == 0 && worker.Error == Z_OK);
        if (worker.Error != Z_OK) return;
      }
      band.Size = z.total_out;
      worker.Used += band.Size;
    }
  }

  const unsigned Width, Height;
  std::vector<TBand> Bands;
  std::vector<TWorker> Workers;
  std::vector<std::thread> Threads;  // thread k started by thread k - 1; none at 0
  std::atomic<unsigned> Next{0};     // the next band to take
};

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
  const TPngHeader ihdr = PngHeader(width, height, PngTruecolour);
  TBandJob job(width, height, writers, threads ? threads : rtl::UsableCores());
  job.Run();

  std::vector<std::uint8_t> header;
  rtl::PutBigLong(header, ihdr.Width);
  rtl::PutBigLong(header, ihdr.Height);
  // Deflate, adaptive filtering, no interlace.
  header.insert(header.end(), {ihdr.BitDepth, ihdr.ColourType, 0, 0, 0});
  std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  png.reserve(png.size() + 3 * 12 + header.size() + job.StreamSize());
  PutChunk(png, "IHDR", header.size(), [&] { png.insert(png.end(), header.begin(), header.end()); });
  PutChunk(png, "IDAT", job.StreamSize(), [&] { job.PutStream(png); });
  PutChunk(png, "IEND", 0, [] {});
  return png;
}

}  // namespace image
