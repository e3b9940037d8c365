#include "tools/timkit/ToolSupport.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spng.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <thread>

#include "rtl/Endian.h"
#include "rtl/FileIO.h"

namespace timkit {

std::string SystemReason(int err) { return std::strerror(err); }

namespace {

// Everything `fd` gives, up to MaxInputBytes. A regular file is read into
// one buffer of its size (and a byte, to see the end); doubling is for
// pipes and files that grow meanwhile.
std::vector<std::uint8_t> ReadAll(int fd, const struct stat* info) {
  std::vector<std::uint8_t> bytes;
  std::size_t got = 0;
  std::size_t first = 1 << 16;
  if (info && S_ISREG(info->st_mode) && info->st_size > 0)
    first = static_cast<std::size_t>(std::min<unsigned long long>(MaxInputBytes, info->st_size + 1ull));
  while (bytes.size() < MaxInputBytes) {
    bytes.resize(std::min(MaxInputBytes, std::max<std::size_t>(bytes.size() * 2, first)));
    while (got < bytes.size()) {
      const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw TFileError(SystemReason(errno));
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got < bytes.size()) break;
  }
  bytes.resize(got);
  return bytes;
}

class TDescriptor {
public:
  explicit TDescriptor(const std::string& path) : Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (Fd < 0) throw TFileError(SystemReason(errno));
  }
  ~TDescriptor() { ::close(Fd); }
  TDescriptor(const TDescriptor&) = delete;
  TDescriptor& operator=(const TDescriptor&) = delete;
  int Fd;
};

}  // namespace

std::vector<std::uint8_t> ReadInputFile(const std::string& path) {
  const TDescriptor file(path);
  struct stat info;
  return ReadAll(file.Fd, ::fstat(file.Fd, &info) == 0 ? &info : nullptr);
}

namespace {

// The line a bus error on the mapped input prints; made before the file is
// touched, as the handler may only write and exit.
char CutShortLine[4096];
std::size_t CutShortLength = 0;

void ReportCutShort(int) {
  (void)!::write(STDERR_FILENO, CutShortLine, CutShortLength);
  ::_exit(ExitFailed);
}

void PrepareCutShortReport(const std::string& path) {
  const std::string line = "timkit: " + path + ": the file was cut short while it was read\n";
  CutShortLength = std::min(line.size(), sizeof CutShortLine);
  std::memcpy(CutShortLine, line.data(), CutShortLength);
  struct sigaction action {};
  action.sa_handler = ReportCutShort;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGBUS, &action, nullptr);
}

}  // namespace

TInputBytes::TInputBytes(const std::string& path) {
  const TDescriptor file(path);
  struct stat info;
  const bool known = ::fstat(file.Fd, &info) == 0;
  if (known && S_ISREG(info.st_mode) && info.st_size > 0) {
    Size = static_cast<std::size_t>(std::min<unsigned long long>(MaxInputBytes, info.st_size));
    PrepareCutShortReport(path);
    // MAP_POPULATE: the cached pages are entered in one go, not a fault at a time.
    void* at = ::mmap(nullptr, Size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, file.Fd, 0);
    if (at != MAP_FAILED) {
      Mapped = at;
      return;
    }
  }
  Read = ReadAll(file.Fd, known ? &info : nullptr);
}

TInputBytes::~TInputBytes() {
  if (Mapped) ::munmap(Mapped, Size);
}

decode::TByteView TInputBytes::View() const {
  if (Mapped) return {static_cast<const std::uint8_t*>(Mapped), Size};
  return {Read.data(), Read.size()};
}

void WriteOutputFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  if (int err = rtl::ReplaceFile(path, {{bytes.data(), bytes.size()}})) throw TFileError(SystemReason(err));
}

void ReportError(const std::string& file, const std::string& reason) {
  // One write per line, so lines from several threads never interleave; on
  // a terminal the line first clears any progress line.
  static const bool terminal = ::isatty(STDERR_FILENO) == 1;
  std::string line = (terminal ? "\r\033[K" : "") + ("timkit: " + file + ": " + reason + "\n");
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// --- PNG, through libspng ---

namespace {

using TSpngContext = std::unique_ptr<spng_ctx, void (*)(spng_ctx*)>;

void Check(int err) {
  if (err) throw TFileError(std::string("cannot encode PNG: ") + spng_strerror(err));
}

int SpngFilterChoice(TPngFilter filter) {
  switch (filter) {
    // Without filtering the library also picks Z_DEFAULT_STRATEGY over
    // Z_FILTERED, which suits such rows.
    case TPngFilter::None: return SPNG_DISABLE_FILTERING;
    case TPngFilter::Sub: return SPNG_FILTER_CHOICE_SUB;
    case TPngFilter::Paeth: return SPNG_FILTER_CHOICE_PAETH;
  }
  return SPNG_DISABLE_FILTERING;
}

// A context that encodes into memory.
TSpngContext Encoder(unsigned width, unsigned height, std::uint8_t colourType, std::uint8_t bitDepth,
                     TPngSettings settings) {
  TSpngContext ctx(spng_ctx_new(SPNG_CTX_ENCODER), spng_ctx_free);
  if (!ctx) throw std::bad_alloc();
  Check(spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1));
  Check(spng_set_option(ctx.get(), SPNG_IMG_COMPRESSION_LEVEL, settings.Level));
  Check(spng_set_option(ctx.get(), SPNG_FILTER_CHOICE, SpngFilterChoice(settings.Filter)));
  spng_ihdr ihdr{};
  ihdr.width = width;
  ihdr.height = height;
  ihdr.bit_depth = bitDepth;
  ihdr.color_type = colourType;
  Check(spng_set_ihdr(ctx.get(), &ihdr));
  return ctx;
}

// Encodes `rows` (none: they were given one by one already) and returns the file.
std::vector<std::uint8_t> Finish(spng_ctx* ctx, const void* rows, std::size_t size) {
  if (rows) Check(spng_encode_image(ctx, rows, size, SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE));
  std::size_t length = 0;
  int err = 0;
  std::unique_ptr<void, void (*)(void*)> buffer(spng_get_png_buffer(ctx, &length, &err), std::free);
  Check(err);
  const auto* bytes = static_cast<const std::uint8_t*>(buffer.get());
  return std::vector<std::uint8_t>(bytes, bytes + length);
}

}  // namespace

TPngSettings PngSettingsOf(TPngContent content) {
  // Trying every filter on every row, the library's default, cost more
  // than a third of the time and, on these pictures, gave larger files
  // than one fixed filter.
  static constexpr TPngSettings settings[] = {
      {4, TPngFilter::None},   // Palette
      {4, TPngFilter::Paeth},  // DirectColour
      {1, TPngFilter::Sub},    // Thumbnail
  };
  return settings[static_cast<int>(content)];
}

TPngContent PngContentOf(const decode::TTimPicture& picture) {
  // A 4- or 8-bit picture without a palette is shown as grey levels: still
  // one colour an index.
  return picture.Mode <= 1 ? TPngContent::Palette : TPngContent::DirectColour;
}

namespace {

bool Opaque(const decode::TRgbaImage& image) {
  for (std::size_t i = 3; i < image.Pixels.size(); i += 4)
    if (image.Pixels[i] != 255) return false;
  return true;
}

}  // namespace

std::vector<std::uint8_t> EncodePng(const decode::TRgbaImage& image, TPngContent content) {
  if (image.Width == 0 || image.Height == 0) throw TFileError("picture is empty (0 pixels), nothing to write");
  const TPngSettings settings = PngSettingsOf(content);
  // An opaque thumbnail goes without its alpha channel: a quarter less to
  // compress, and what the desktop's own thumbnailers write. Converted
  // pictures keep the four channels they have always had.
  if (content == TPngContent::Thumbnail && Opaque(image)) {
    TSpngContext ctx = Encoder(image.Width, image.Height, SPNG_COLOR_TYPE_TRUECOLOR, 8, settings);
    Check(spng_encode_image(ctx.get(), nullptr, 0, SPNG_FMT_PNG, SPNG_ENCODE_PROGRESSIVE | SPNG_ENCODE_FINALIZE));
    // A row at a time, so the picture is not copied whole once more.
    std::vector<std::uint8_t> row(std::size_t{image.Width} * 3);
    for (unsigned y = 0; y < image.Height; ++y) {
      const std::uint8_t* src = image.Pixels.data() + std::size_t{y} * image.Width * 4;
      for (unsigned x = 0; x < image.Width; ++x) std::memcpy(&row[3 * x], src + 4 * x, 3);
      const int err = spng_encode_row(ctx.get(), row.data(), row.size());
      if (err != SPNG_EOI) Check(err);
    }
    return Finish(ctx.get(), nullptr, 0);
  }
  TSpngContext ctx = Encoder(image.Width, image.Height, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 8, settings);
  return Finish(ctx.get(), image.Pixels.data(), image.Pixels.size());
}

std::vector<std::uint8_t> EncodeIndexedPng(const TIndexedImage& image) {
  if (image.Width == 0 || image.Height == 0) throw TFileError("picture is empty (0 pixels), nothing to write");
  TSpngContext ctx = Encoder(image.Width, image.Height, SPNG_COLOR_TYPE_INDEXED, static_cast<std::uint8_t>(image.BitDepth),
                             PngSettingsOf(TPngContent::Palette));
  spng_plte plte{};
  spng_trns trns{};
  plte.n_entries = static_cast<std::uint32_t>(std::min<std::size_t>(image.Palette.size(), 256));
  for (std::uint32_t i = 0; i < plte.n_entries; ++i) {
    const std::uint32_t c = image.Palette[i];
    plte.entries[i] = {static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(c >> 8), static_cast<std::uint8_t>(c >> 16), 0};
    trns.type3_alpha[i] = static_cast<std::uint8_t>(c >> 24);
    if (trns.type3_alpha[i] != 255) trns.n_type3_entries = i + 1;  // trailing opaque entries need no tRNS
  }
  Check(spng_set_plte(ctx.get(), &plte));
  if (trns.n_type3_entries > 0) Check(spng_set_trns(ctx.get(), &trns));

  // PNG packs 4-bit pixels with the left one in the high nibble.
  const std::size_t rowBytes = image.BitDepth == 4 ? (image.Width + 1) / 2 : image.Width;
  std::vector<std::uint8_t> rows(rowBytes * image.Height, 0);
  for (unsigned y = 0; y < image.Height; ++y) {
    const std::uint8_t* src = image.Indices.data() + std::size_t{y} * image.Width;
    std::uint8_t* out = rows.data() + y * rowBytes;
    if (image.BitDepth == 8) std::memcpy(out, src, image.Width);
    else
      for (unsigned x = 0; x < image.Width; ++x) out[x / 2] |= static_cast<std::uint8_t>((src[x] & 15) << (x % 2 ? 0 : 4));
  }
  return Finish(ctx.get(), rows.data(), rows.size());
}

// --- BMP ---

std::vector<std::uint8_t> EncodeBmp(const decode::TRgbaImage& image) {
  constexpr std::size_t FileHeader = 14, InfoHeader = 40;
  const std::size_t rowBytes = (std::size_t{image.Width} * 3 + 3) & ~std::size_t{3};
  const std::size_t pixels = rowBytes * image.Height;
  std::vector<std::uint8_t> bmp(FileHeader + InfoHeader + pixels, 0);
  std::uint8_t* h = bmp.data();
  h[0] = 'B';
  h[1] = 'M';
  // Fits: the picture is bounded by decode::MaxPicturePixels.
  rtl::StoreLong(h + 2, static_cast<std::uint32_t>(bmp.size()));
  rtl::StoreLong(h + 10, FileHeader + InfoHeader);
  rtl::StoreLong(h + 14, InfoHeader);
  rtl::StoreLong(h + 18, image.Width);
  rtl::StoreLong(h + 22, image.Height);
  rtl::StoreWord(h + 26, 1);
  rtl::StoreWord(h + 28, 24);
  for (unsigned y = 0; y < image.Height; ++y) {
    const std::uint8_t* src = image.Pixels.data() + std::size_t{y} * image.Width * 4;
    std::uint8_t* out = h + FileHeader + InfoHeader + std::size_t{image.Height - 1 - y} * rowBytes;
    for (unsigned x = 0; x < image.Width; ++x) {
      out[3 * x] = src[4 * x + 2];
      out[3 * x + 1] = src[4 * x + 1];
      out[3 * x + 2] = src[4 * x];
    }
  }
  return bmp;
}

// --- Progress and threads ---

TProgress::TProgress(std::size_t total) : Total(total), Shown(::isatty(STDERR_FILENO) == 1) {}

TProgress::~TProgress() {
  if (Shown && Done > 0) std::fputs("\r\033[K", stderr);
}

void TProgress::Step(const std::string& name) {
  if (!Shown) return;
  std::lock_guard<std::mutex> hold(Lock);
  ++Done;
  std::string line = "\r\033[K" + std::to_string(Done) + "/" + std::to_string(Total) + " " + name;
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void ForEachParallel(std::size_t count, unsigned jobs, const std::function<void(std::size_t)>& work) {
  if (jobs == 0) jobs = std::max(1u, std::thread::hardware_concurrency());
  jobs = static_cast<unsigned>(std::min<std::size_t>(jobs, count));
  std::atomic<std::size_t> next{0};
  auto worker = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < count;) work(i);
  };
  std::vector<std::thread> threads;
  for (unsigned t = 1; t < jobs; ++t) threads.emplace_back(worker);
  if (jobs > 0) worker();
  for (std::thread& t : threads) t.join();
}

}  // namespace timkit
