#include "scan/Search.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "rtl/Cpu.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define SCAN_X86 1
#endif

namespace scan {

namespace {

std::size_t FindPlain(const std::uint8_t* data, std::size_t from, std::size_t end, std::size_t size) {
  if (size < 4) return end;
  const std::size_t last = end < size - 3 ? end : size - 3;  // past it, four bytes no longer fit
  for (std::size_t at = from; at < last;) {
    const void* found = std::memchr(data + at, 0x10, last - at);
    if (!found) break;
    at = static_cast<std::size_t>(static_cast<const std::uint8_t*>(found) - data);
    if (IdentifierAt(data + at)) return at;
    ++at;
  }
  return end;
}

#ifdef SCAN_X86
// Of the offsets at + i with bit i of `mask` set, the first whose other two
// bytes are zero; SIZE_MAX when none is.
inline std::size_t TestPairs(const std::uint8_t* data, std::size_t at, std::uint64_t mask) {
  for (; mask; mask &= mask - 1) {
    const std::size_t p = at + static_cast<unsigned>(__builtin_ctzll(mask));
    if (data[p + 2] == 0 && data[p + 3] == 0) return p;
  }
  return SIZE_MAX;
}

#define SCAN_INLINE __attribute__((always_inline)) inline

// One path's search, its function carrying the instruction set (a template
// could not: the compiler checks each function's own). `Vector::Pairs`
// tests `Vector::Width` offsets at once for 0x10 followed by 0x00, the rare
// pair in any data; the other two bytes are checked only there. The
// offsets left at the end, fewer than a vector, are tested by one more step
// that overlaps the last, its offsets already tested masked off: a sector's
// 2,048 bytes end in that step rather than byte by byte.
#define SCAN_FIND_VECTORS(Name, Target, Vector)                                                          \
  Target std::size_t Name(const std::uint8_t* data, std::size_t from, std::size_t end, std::size_t size) { \
    if (size < 4 || from >= end) return end;                                                               \
    const std::size_t last = std::min(end, size - 3); /* offsets below it have four bytes */               \
    if (last < Vector::Width || from >= last) return FindPlain(data, from, end, size);                     \
    std::size_t at = from;                                                                                 \
    for (; at + Vector::Width <= last; at += Vector::Width) {                                              \
      const std::size_t p = TestPairs(data, at, Vector::Pairs(data + at));                                 \
      if (p != SIZE_MAX) return p;                                                                         \
    }                                                                                                      \
    if (at < last) {                                                                                       \
      const std::size_t base = last - Vector::Width; /* its second load ends at last + 1 <= size */        \
      const std::size_t p = TestPairs(data, base, Vector::Pairs(data + base) & (~std::uint64_t{0} << (at - base))); \
      if (p != SIZE_MAX) return p;                                                                         \
    }                                                                                                      \
    return end;                                                                                            \
  }

struct TSse2 {
  static constexpr std::size_t Width = 16;
  SCAN_INLINE static std::uint64_t Pairs(const std::uint8_t* p) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
    return static_cast<unsigned>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, _mm_set1_epi8(0x10)), _mm_cmpeq_epi8(b, _mm_setzero_si128()))));
  }
};

struct TAvx2 {
  static constexpr std::size_t Width = 32;
  SCAN_INLINE __attribute__((target("avx2"))) static std::uint64_t Pairs(const std::uint8_t* p) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 1));
    return static_cast<unsigned>(_mm256_movemask_epi8(
        _mm256_and_si256(_mm256_cmpeq_epi8(a, _mm256_set1_epi8(0x10)), _mm256_cmpeq_epi8(b, _mm256_setzero_si256()))));
  }
};

struct TAvx512 {
  static constexpr std::size_t Width = 64;
  SCAN_INLINE __attribute__((target("avx512f,avx512bw"))) static std::uint64_t Pairs(const std::uint8_t* p) {
    const __m512i a = _mm512_loadu_si512(p);
    const __m512i b = _mm512_loadu_si512(p + 1);
    return _mm512_cmpeq_epi8_mask(a, _mm512_set1_epi8(0x10)) & _mm512_cmpeq_epi8_mask(b, _mm512_setzero_si512());
  }
};

SCAN_FIND_VECTORS(FindSse2, , TSse2)
SCAN_FIND_VECTORS(FindAvx2, __attribute__((target("avx2"))), TAvx2)
SCAN_FIND_VECTORS(FindAvx512, __attribute__((target("avx512f,avx512bw"))), TAvx512)
#endif

}  // namespace

TSearchPath BestSearchPath() {
#ifdef SCAN_X86
  static const TSearchPath best = [] {
    if (rtl::CpuFeatures().Avx512bw) return TSearchPath::Avx512;
    if (rtl::CpuFeatures().Avx2) return TSearchPath::Avx2;
    return TSearchPath::Sse2;
  }();
  return best;
#else
  return TSearchPath::Plain;
#endif
}

std::size_t FindIdentifier(const std::uint8_t* data, std::size_t from, std::size_t end, std::size_t size,
                           TSearchPath path) {
#ifdef SCAN_X86
  // A path this processor lacks falls back to the best it has.
  if (path > BestSearchPath()) path = BestSearchPath();
  switch (path) {
    case TSearchPath::Avx512: return FindAvx512(data, from, end, size);
    case TSearchPath::Avx2: return FindAvx2(data, from, end, size);
    case TSearchPath::Sse2: return FindSse2(data, from, end, size);
    case TSearchPath::Plain: break;
  }
#endif
  (void)path;
  return FindPlain(data, from, end, size);
}

}  // namespace scan
