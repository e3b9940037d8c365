#include "scan/Search.h"

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define SCAN_X86 1
#endif

namespace scan {

namespace {

bool IdentifierAt(const std::uint8_t* p) { return p[0] == 0x10 && p[1] == 0 && p[2] == 0 && p[3] == 0; }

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
// Each step tests `Width` offsets at once for 0x10 followed by 0x00, the
// rare pair in any data, and checks the other two bytes only there.
std::size_t FindSse2(const std::uint8_t* data, std::size_t from, std::size_t end, std::size_t size) {
  const __m128i id = _mm_set1_epi8(0x10), zero = _mm_setzero_si128();
  std::size_t at = from;
  for (; at + 16 <= end && at + 16 + 3 <= size; at += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at + 1));
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, id), _mm_cmpeq_epi8(b, zero))));
    for (; mask; mask &= mask - 1) {
      const std::size_t p = at + static_cast<unsigned>(__builtin_ctz(mask));
      if (data[p + 2] == 0 && data[p + 3] == 0) return p;
    }
  }
  return FindPlain(data, at, end, size);
}

__attribute__((target("avx2"))) std::size_t FindAvx2(const std::uint8_t* data, std::size_t from, std::size_t end,
                                                     std::size_t size) {
  const __m256i id = _mm256_set1_epi8(0x10), zero = _mm256_setzero_si256();
  std::size_t at = from;
  for (; at + 32 <= end && at + 32 + 3 <= size; at += 32) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + at));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + at + 1));
    unsigned mask = static_cast<unsigned>(
        _mm256_movemask_epi8(_mm256_and_si256(_mm256_cmpeq_epi8(a, id), _mm256_cmpeq_epi8(b, zero))));
    for (; mask; mask &= mask - 1) {
      const std::size_t p = at + static_cast<unsigned>(__builtin_ctz(mask));
      if (data[p + 2] == 0 && data[p + 3] == 0) return p;
    }
  }
  return FindSse2(data, at, end, size);
}
#endif

}  // namespace

TSearchPath BestSearchPath() {
#ifdef SCAN_X86
  static const TSearchPath best =
      (__builtin_cpu_init(), __builtin_cpu_supports("avx2")) ? TSearchPath::Avx2 : TSearchPath::Sse2;
  return best;
#else
  return TSearchPath::Plain;
#endif
}

std::size_t FindIdentifier(const std::uint8_t* data, std::size_t from, std::size_t end, std::size_t size,
                           TSearchPath path) {
#ifdef SCAN_X86
  if (path == TSearchPath::Avx2 && BestSearchPath() == TSearchPath::Avx2) return FindAvx2(data, from, end, size);
  if (path != TSearchPath::Plain) return FindSse2(data, from, end, size);
#endif
  (void)path;
  return FindPlain(data, from, end, size);
}

}  // namespace scan
