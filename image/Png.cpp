#include "image/Png.h"

#include <spng.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "decode/TimFormat.h"
#include "image/PngHeader.h"
#include "rtl/Endian.h"
#include "rtl/ToolFiles.h"

namespace image {

namespace {

using TSpngContext = std::unique_ptr<spng_ctx, void (*)(spng_ctx*)>;

void Check(int err) {
  if (err) throw rtl::EToolError(std::string("cannot encode PNG: ") + spng_strerror(err));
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
TSpngContext Encoder(const TPngHeader& header, TPngSettings settings) {
  TSpngContext ctx(spng_ctx_new(SPNG_CTX_ENCODER), spng_ctx_free);
  if (!ctx) throw std::bad_alloc();
  Check(spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1));
  Check(spng_set_option(ctx.get(), SPNG_IMG_COMPRESSION_LEVEL, settings.Level));
  Check(spng_set_option(ctx.get(), SPNG_FILTER_CHOICE, SpngFilterChoice(settings.Filter)));
  spng_ihdr ihdr{};
  ihdr.width = header.Width;
  ihdr.height = header.Height;
  ihdr.bit_depth = header.BitDepth;
  ihdr.color_type = header.ColourType;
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
  const TPngSettings settings = PngSettingsOf(content);
  // An opaque thumbnail goes without its alpha channel: a quarter less to
  // compress, and what the desktop's own thumbnailers write. Converted
  // pictures keep the four channels they have always had.
  if (content == TPngContent::Thumbnail && Opaque(image)) {
    TSpngContext ctx = Encoder(PngHeader(image.Width, image.Height, PngTruecolour), settings);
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
  TSpngContext ctx = Encoder(PngHeader(image.Width, image.Height, PngTruecolourAlpha), settings);
  return Finish(ctx.get(), image.Pixels.data(), image.Pixels.size());
}

std::vector<std::uint8_t> EncodeIndexedPng(const TIndexedImage& image) {
  TSpngContext ctx = Encoder(PngHeader(image.Width, image.Height, PngIndexed, static_cast<std::uint8_t>(image.BitDepth)),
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


namespace {

// What the decoder's errors mean to someone who gave us the file.
std::string DecodeReason(int err) {
  switch (err) {
    case SPNG_ESIGNATURE: return "not a PNG file";
    case SPNG_IO_EOF:
    case SPNG_EOF:
    case SPNG_EIDAT_TOO_SHORT: return "PNG file is cut short";
    case SPNG_ECHUNK_LIMITS: return "damaged PNG file: a chunk holds more than any picture needs";
    case SPNG_EMEM: return "out of memory";
    default: break;
  }
  return std::string("damaged PNG file: ") + spng_strerror(err);
}

void CheckDecode(int err) {
  if (err) throw rtl::EToolError(DecodeReason(err));
}

std::uint32_t BigEndianLong(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

rtl::EToolError TooLarge(std::uint64_t width, std::uint64_t height) {
  return rtl::EToolError("PNG picture too large: " + std::to_string(width) + " x " + std::to_string(height) +
                         " pixels, at most " + std::to_string(decode::MaxPicturePixels));
}

constexpr std::uint8_t PngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

}  // namespace

TPngPicture DecodePng(const std::uint8_t* data, std::size_t size) {
  if (size < sizeof PngSignature)
    throw rtl::EToolError(size > 0 && std::memcmp(data, PngSignature, size) == 0 ? "PNG file is cut short"
                                                                                  : "not a PNG file");
  if (std::memcmp(data, PngSignature, sizeof PngSignature) != 0) throw rtl::EToolError("not a PNG file");
  TSpngContext ctx(spng_ctx_new(0), spng_ctx_free);
  if (!ctx) throw std::bad_alloc();
  // Neither side alone may pass the pixel cap; their product is checked
  // below, before the picture is allocated.
  const auto side = static_cast<std::uint32_t>(decode::MaxPicturePixels);
  CheckDecode(spng_set_image_limits(ctx.get(), side, side));
  // Text, profiles and the like are never used here; the library keeps
  // them while it reads, so their sizes are capped (8 MB a chunk, 16 MB in
  // all; the picture's data does not count). Compressed text is not inflated.
  CheckDecode(spng_set_chunk_limits(ctx.get(), std::size_t{8} << 20, std::size_t{16} << 20));
  CheckDecode(spng_set_png_buffer(ctx.get(), data, size));

  spng_ihdr ihdr{};
  if (int err = spng_get_ihdr(ctx.get(), &ihdr)) {
    if ((err == SPNG_EUSER_WIDTH || err == SPNG_EUSER_HEIGHT) && size >= 24)
      throw TooLarge(BigEndianLong(data + 16), BigEndianLong(data + 20));
    CheckDecode(err);
  }
  if (std::uint64_t{ihdr.width} * ihdr.height > decode::MaxPicturePixels) throw TooLarge(ihdr.width, ihdr.height);

  TPngPicture picture;
  decode::TRgbaImage& rgba = picture.Rgba;
  rgba.Width = ihdr.width;
  rgba.Height = ihdr.height;
  const std::size_t pixels = std::size_t{ihdr.width} * ihdr.height;

  if (ihdr.color_type != SPNG_COLOR_TYPE_INDEXED) {
    std::size_t length = 0;
    CheckDecode(spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &length));
    rgba.Pixels.resize(length);
    CheckDecode(spng_decode_image(ctx.get(), rgba.Pixels.data(), length, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS));
    CheckDecode(spng_decode_chunks(ctx.get()));
    return picture;
  }

  // The indices as stored, packed at the file's bit depth, left pixel in
  // the high bits.
  std::size_t length = 0;
  CheckDecode(spng_decoded_image_size(ctx.get(), SPNG_FMT_PNG, &length));
  std::vector<std::uint8_t> packed(length);
  CheckDecode(spng_decode_image(ctx.get(), packed.data(), length, SPNG_FMT_PNG, 0));
  // The rest of the file too, to its end chunk: a file cut short after the
  // picture's data is still one cut short.
  CheckDecode(spng_decode_chunks(ctx.get()));
  spng_plte plte{};
  CheckDecode(spng_get_plte(ctx.get(), &plte));
  spng_trns trns{};
  const int trnsErr = spng_get_trns(ctx.get(), &trns);
  if (trnsErr == SPNG_ECHUNKAVAIL) trns.n_type3_entries = 0;
  else CheckDecode(trnsErr);

  picture.Indexed = true;
  picture.Palette.resize(plte.n_entries);
  for (std::uint32_t i = 0; i < plte.n_entries; ++i) {
    const spng_plte_entry& e = plte.entries[i];
    const std::uint32_t alpha = i < trns.n_type3_entries ? trns.type3_alpha[i] : 255;
    picture.Palette[i] = e.red | e.green << 8 | std::uint32_t{e.blue} << 16 | alpha << 24;
  }
  const unsigned depth = ihdr.bit_depth;
  const std::size_t rowBytes = (std::size_t{ihdr.width} * depth + 7) / 8;
  picture.Indices.resize(pixels);
  rgba.Pixels.resize(pixels * 4);
  for (std::uint32_t y = 0; y < ihdr.height; ++y) {
    const std::uint8_t* row = packed.data() + y * rowBytes;
    std::uint8_t* out = picture.Indices.data() + std::size_t{y} * ihdr.width;
    for (std::uint32_t x = 0; x < ihdr.width; ++x) {
      const std::size_t bit = std::size_t{x} * depth;
      const unsigned shift = 8 - depth - bit % 8;
      const std::uint8_t index = static_cast<std::uint8_t>((row[bit / 8] >> shift) & ((1u << depth) - 1));
      if (index >= plte.n_entries)
        throw rtl::EToolError("damaged PNG file: pixel (" + std::to_string(x) + ", " + std::to_string(y) +
                              ") has index " + std::to_string(index) + ", past the palette's " +
                              std::to_string(plte.n_entries) + " colours");
      out[x] = index;
    }
  }
  for (std::size_t i = 0; i < pixels; ++i) rtl::StoreLong(&rgba.Pixels[4 * i], picture.Palette[picture.Indices[i]]);
  return picture;
}

TPngPicture ReadPngFile(const std::string& path) {
  const std::vector<std::uint8_t> bytes = rtl::ReadWholeFile(path, MaxPngFileBytes + 1);
  if (bytes.size() > MaxPngFileBytes)
    throw rtl::EToolError("PNG file too large: more than " + std::to_string(MaxPngFileBytes >> 20) + " MB");
  return DecodePng(bytes.data(), bytes.size());
}

}  // namespace image
