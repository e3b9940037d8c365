#include "decode/PixelRows.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "rtl/Cpu.h"
#include "rtl/Endian.h"

#if defined(__x86_64__) && defined(__GNUC__)
#define DECODE_X86 1
#include <immintrin.h>
#endif

namespace decode {

std::uint32_t ColourBgr(std::uint16_t c) {
  return Scale5((c >> 10) & 31) << 0 | Scale5((c >> 5) & 31) << 8 | static_cast<std::uint32_t>(Scale5(c & 31)) << 16;
}

const std::uint32_t* ColourTable() {
  static const std::vector<std::uint32_t> table = [] {
    // From the 32 levels once: Scale5's multiply and divide for each of
    // the 32,768 colours was a good part of a small program's run.
    const std::uint8_t* levels = Levels5.Of;
    std::vector<std::uint32_t> t(1u << 15);
    for (std::uint32_t c = 0; c < t.size(); ++c)
      t[c] = levels[c >> 10] | levels[(c >> 5) & 31] << 8 | std::uint32_t{levels[c & 31]} << 16;
    return t;
  }();
  return table.data();
}

namespace {

TRowInstructions ProcessorInstructions() {
#if defined(DECODE_X86)
  if (rtl::CpuFeatures().Avx2) return TRowInstructions::Avx2;
  if (rtl::CpuFeatures().Ssse3) return TRowInstructions::Ssse3;
#endif
#if defined(__SSE2__)
  return TRowInstructions::Sse2;
#else
  return TRowInstructions::Plain;
#endif
}

std::atomic<TRowInstructions> InstructionLimit{TRowInstructions::Avx2};

bool Uses(TRowInstructions set) { return RowInstructions() >= set; }

}  // namespace

TRowInstructions RowInstructions() {
  static const TRowInstructions processor = ProcessorInstructions();
  return std::min(processor, InstructionLimit.load(std::memory_order_relaxed));
}

TRowInstructions LimitRowInstructions(TRowInstructions limit) { return InstructionLimit.exchange(limit); }

void Row4Bit(const std::uint8_t* src, std::uint8_t* out, int width) {
  int bytes = width / 2;
  int i = 0;
#if defined(__SSE2__)
  const __m128i low = _mm_set1_epi8(0x0F);
  if (Uses(TRowInstructions::Sse2))
    for (; i + 16 <= bytes; i += 16) {
      __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
      __m128i even = _mm_and_si128(b, low);                     // left pixel: low nibble
      __m128i odd = _mm_and_si128(_mm_srli_epi16(b, 4), low);   // right pixel: high nibble
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i), _mm_unpacklo_epi8(even, odd));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i + 16), _mm_unpackhi_epi8(even, odd));
    }
#endif
  for (; i < bytes; ++i) {
    out[2 * i] = src[i] & 0x0F;
    out[2 * i + 1] = src[i] >> 4;
  }
}

namespace {

// 15-bit rows run a 32-byte loop (AVX2, where the processor has it), then a
// 16-byte loop (SSE2) over what is left, then plain code for the last
// pixels; 24-bit rows run a byte-shuffle loop (SSSE3, where present), then
// plain code. On a machine with AVX2 the other loops see only row ends
// unless LimitRowInstructions turns the wider ones off.
//
#if defined(__SSE2__)
// Four pixels held as blue, green, red, 0 go out as 12 bytes; 14 bytes are
// written, the last 2 for the next pixels to overwrite.
inline void Store4Pixels(std::uint8_t* out, __m128i bgr0) {
  const __m128i even = _mm_set_epi32(0, 0x00FFFFFF, 0, 0x00FFFFFF);
  __m128i pairs = _mm_or_si128(_mm_and_si128(bgr0, even), _mm_slli_epi64(_mm_srli_epi64(bgr0, 32), 24));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out), pairs);
  _mm_storeh_pi(reinterpret_cast<__m64*>(out + 6), _mm_castsi128_ps(pairs));
}

int Row15BitSse2(const std::uint8_t* src, std::uint8_t* out, int width, int x) {
  for (; x + 9 <= width; x += 8) {  // 3 bytes of room past the 8th pixel for the spare bytes
    __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 2 * x));
    __m128i r, g, b;
    ScaledChannels(c, r, g, b);
    __m128i bg = _mm_or_si128(b, _mm_slli_epi16(g, 8));
    Store4Pixels(out + 3 * x, _mm_unpacklo_epi16(bg, r));
    Store4Pixels(out + 3 * x + 12, _mm_unpackhi_epi16(bg, r));
  }
  return x;
}
#endif

#if defined(DECODE_X86)
__attribute__((target("avx2"))) int Row15BitAvx2(const std::uint8_t* src, std::uint8_t* out, int width, int x) {
  for (; x + 18 <= width; x += 16) {  // the last store reaches 4 bytes past the 16th pixel
    __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 2 * x));
    __m256i b = _mm256_mulhi_epu16(
        _mm256_add_epi16(_mm256_and_si256(c, _mm256_set1_epi16(BlueField)), _mm256_set1_epi16(BlueOffset)),
        _mm256_set1_epi16(BlueFactor));
    __m256i g = _mm256_mulhi_epu16(
        _mm256_add_epi16(_mm256_and_si256(c, _mm256_set1_epi16(GreenField)), _mm256_set1_epi16(GreenOffset)),
        _mm256_set1_epi16(GreenFactor));
    __m256i r = _mm256_mulhi_epu16(_mm256_add_epi16(_mm256_slli_epi16(c, 11), _mm256_set1_epi16(RedOffset)),
                                   _mm256_set1_epi16(RedFactor));
    __m256i bg = _mm256_or_si256(b, _mm256_slli_epi16(g, 8));
    // Unpacking works within 128-bit halves: lo holds pixels 0-3 and 8-11,
    // hi pixels 4-7 and 12-15, as blue, green, red, 0. A byte shuffle drops
    // the zeros; each 16-byte store carries 12 bytes of pixels and 4 for the
    // next store to overwrite.
    const __m256i drop = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1,  //
                                          0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    __m256i lo = _mm256_shuffle_epi8(_mm256_unpacklo_epi16(bg, r), drop);
    __m256i hi = _mm256_shuffle_epi8(_mm256_unpackhi_epi16(bg, r), drop);
    std::uint8_t* o = out + 3 * x;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm256_castsi256_si128(lo));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 12), _mm256_castsi256_si128(hi));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 24), _mm256_extracti128_si256(lo, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 36), _mm256_extracti128_si256(hi, 1));
  }
  return x;
}

// Five pixels (15 bytes) at a time, each reversed by one byte shuffle; the
// 16th byte stored is the next store's to overwrite.
__attribute__((target("ssse3"))) int Row24BitSsse3(const std::uint8_t* src, std::uint8_t* out, int width, int x) {
  const __m128i reverse = _mm_setr_epi8(2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 14, 13, 12, -1);
  for (; 3 * x + 16 <= 3 * width; x += 5) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 3 * x));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 3 * x), _mm_shuffle_epi8(v, reverse));
  }
  return x;
}
#endif

}  // namespace

// The plain loops store 4 bytes per 3-byte pixel and let the next pixel
// overwrite the spare byte; the last pixel of a row is stored exactly.
void Row15Bit(const std::uint8_t* src, std::uint8_t* out, int width) {
  int x = 0;
#if defined(DECODE_X86)
  if (Uses(TRowInstructions::Avx2)) x = Row15BitAvx2(src, out, width, x);
#endif
#if defined(__SSE2__)
  if (Uses(TRowInstructions::Sse2)) x = Row15BitSse2(src, out, width, x);
#endif
  const std::uint32_t* table = ColourTable();
  for (; x + 1 < width; ++x) {
    std::uint32_t v = table[rtl::LoadWord(src + 2 * x) & 0x7FFF];
    std::memcpy(out + 3 * x, &v, 4);
  }
  if (width > 0) {
    int last = width - 1;
    std::uint32_t v = table[rtl::LoadWord(src + 2 * last) & 0x7FFF];
    std::memcpy(out + 3 * last, &v, 3);
  }
}

void Row24Bit(const std::uint8_t* src, std::uint8_t* out, int width) {
  int x = 0;
#if defined(DECODE_X86)
  if (Uses(TRowInstructions::Ssse3)) x = Row24BitSsse3(src, out, width, x);
#endif
  auto swap = [](std::uint32_t v) { return (v & 0xFF) << 16 | (v & 0xFF00) | ((v >> 16) & 0xFF); };
  for (; x + 1 < width; ++x) {
    std::uint32_t v = swap(rtl::LoadLong(src + 3 * x));
    std::memcpy(out + 3 * x, &v, 4);
  }
  if (width > 0) {
    const std::uint8_t* p = src + 3 * (width - 1);
    std::uint8_t* o = out + 3 * (width - 1);
    o[0] = p[2];
    o[1] = p[1];
    o[2] = p[0];
  }
}

}  // namespace decode
