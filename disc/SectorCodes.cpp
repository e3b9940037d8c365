#include "disc/SectorCodes.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define DISC_X86_VECTORS 1
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <stdexcept>
#include <string>

#include "rtl/Cpu.h"
#include "rtl/Endian.h"
#include "rtl/Parallel.h"
#include "disc/SectorCodePaths.h"

namespace disc {

namespace {

constexpr std::size_t HeaderAt = SyncSize;  // the address and mode; the ECC's words start here
constexpr std::size_t Mode1EdcAt = 2064;
constexpr std::size_t Form1EdcAt = 2072;
constexpr std::size_t Form2EdcAt = 2348;

// Slice-by-8: Crc[0] is the byte-at-a-time table, Crc[k] the same byte
// followed by k zero bytes, so eight bytes cost eight look-ups and no shifts
// between them.
using TCrcTables = std::array<std::array<std::uint32_t, 256>, 8>;

constexpr TCrcTables MakeCrcTables() {
  TCrcTables t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int bit = 0; bit < 8; ++bit) c = (c >> 1) ^ ((c & 1) ? 0xD8018001u : 0);
    t[0][i] = c;
  }
  for (std::size_t k = 1; k < 8; ++k)
    for (std::size_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
  return t;
}
constexpr TCrcTables Crc = MakeCrcTables();

// GF(2^8) with x^8+x^4+x^3+x^2+1, whose element x is the code's alpha. The
// parity needs only multiplying by alpha and dividing by alpha + 1. Both
// bytes of a 16-bit word times alpha at once: each shifted left, and the
// polynomial's low bits folded in where a top bit fell out.
constexpr std::uint16_t TimesAlphaTwice(std::uint16_t w) {
  return static_cast<std::uint16_t>(((w & 0x7F7F) << 1) ^ (((w >> 7) & 0x0101) * 0x1D));
}

// Multiplying by alpha + 1 is one to one; this is its inverse.
constexpr std::array<std::uint8_t, 256> MakeOverAlphaPlusOne() {
  std::array<std::uint8_t, 256> t{};
  for (std::uint16_t y = 0; y < 256; ++y) t[(TimesAlphaTwice(y) ^ y) & 0xFF] = static_cast<std::uint8_t>(y);
  return t;
}
constexpr std::array<std::uint8_t, 256> OverAlphaPlusOne = MakeOverAlphaPlusOne();

// One of the two parities over the 2,340 bytes from the header on, taken as
// 1,170 words of two bytes; each byte of a word is a plane of its own, coded
// alike, so both are worked at once. There are `vectors` code words a
// plane, each of `length` data words: word k of vector v is
// (step * k + first * v) mod (vectors * length). Its two parity words follow
// the data, at vectors * length + v and one row of `vectors` words further.
// Each code word c satisfies sum c_i = 0 and sum c_i * alpha^(n-1-i) = 0
// over its n = length + 2 words.
//   P: 43 vectors of 24 words down the columns, parity at word 1032.
//   Q: 26 vectors of 43 words along the diagonals, parity at word 1118; they
//      take in the P parity too, so P comes first.
void WriteParity(std::uint8_t* words, unsigned vectors, unsigned length, unsigned step, unsigned first) {
  const unsigned total = vectors * length;
  // All vectors a step at a time: Horner's rule makes each vector's steps a
  // chain, and the vectors side by side let those chains run at once.
  std::uint16_t sum[43] = {}, weighted[43] = {};  // weighted: sum d_i * alpha^(length-i); P has 43 vectors
  unsigned start = 0;  // step * k mod total
  for (unsigned k = 0; k < length; ++k) {
    unsigned w = start;
    for (unsigned v = 0; v < vectors; ++v) {
      std::uint16_t d;
      std::memcpy(&d, words + 2 * w, 2);
      sum[v] ^= d;
      weighted[v] = TimesAlphaTwice(weighted[v] ^ d);
      w += first;
      if (w >= total) w -= total;
    }
    start += step;
    if (start >= total) start -= total;
  }
  for (unsigned v = 0; v < vectors; ++v) {
    // With p0 weighted by alpha and p1 by 1: p0 + p1 = sum and
    // alpha * p0 + p1 = alpha * weighted, so (alpha + 1) * p0 = the two added.
    const std::uint16_t both = sum[v] ^ TimesAlphaTwice(weighted[v]);
    const std::uint16_t p0 =
        static_cast<std::uint16_t>(OverAlphaPlusOne[both & 0xFF] | (OverAlphaPlusOne[both >> 8] << 8));
    const std::uint16_t p1 = sum[v] ^ p0;
    std::memcpy(words + 2 * (total + v), &p0, 2);
    std::memcpy(words + 2 * (total + vectors + v), &p1, 2);
  }
}

void WriteEdc(std::uint8_t* sector, std::size_t from, std::size_t at, TCodePath path = TCodePath::Vector) {
  rtl::StoreLong(sector + at, ComputeEdcBy(path, sector + from, at - from));
}

std::uint32_t ComputeEdcPortable(const std::uint8_t* bytes, std::size_t count, std::uint32_t start) {
  std::uint32_t crc = start;
  for (; count >= 8; bytes += 8, count -= 8) {
    const std::uint32_t a = rtl::LoadLong(bytes) ^ crc, b = rtl::LoadLong(bytes + 4);
    crc = Crc[7][a & 0xFF] ^ Crc[6][(a >> 8) & 0xFF] ^ Crc[5][(a >> 16) & 0xFF] ^ Crc[4][a >> 24] ^
          Crc[3][b & 0xFF] ^ Crc[2][(b >> 8) & 0xFF] ^ Crc[1][(b >> 16) & 0xFF] ^ Crc[0][b >> 24];
  }
  for (; count > 0; ++bytes, --count) crc = Crc[0][(crc ^ *bytes) & 0xFF] ^ (crc >> 8);
  return crc;
}

#ifdef DISC_X86_VECTORS

inline __m128i Load(const std::uint8_t* bytes) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes)); }

// The EDC by carry-less multiplication. A run of bytes is a polynomial
// over GF(2) whose first bit (bit 0 of the first byte) is its highest
// term, and its EDC is that polynomial times x^32 mod P: so a 128-bit
// block followed by D more bits of the run may be traded for its high
// half times x^(D+64) mod P plus its low half times x^D mod P, 96 bits
// that are the same mod P, added into the block D bits on. Four blocks
// are folded side by side, 64 bytes a step, then into one, and the last
// 128 bits are reduced to the 32 of the EDC by Barrett's method.
//
// The register holds the bits as the bytes do, the highest term in bit 0,
// and a carry-less product of two such 64-bit halves lands one bit short
// of that order (bit n is the term x^(126-n) of the product): each
// constant is therefore taken one power of x lower, and the product's
// missing bit makes up that x.

constexpr std::uint32_t EdcPolynomial = 0x8001801B;  // P without its x^32

// x^n mod P, bit j the term of x^j.
constexpr std::uint32_t PowerOfXModEdc(unsigned n) {
  std::uint32_t r = 1;
  for (unsigned i = 0; i < n; ++i) r = (r << 1) ^ ((r & 0x80000000u) ? EdcPolynomial : 0);
  return r;
}

// floor(x^64 / P), 33 bits, by long division.
constexpr std::uint64_t X64OverEdc() {
  unsigned __int128 remainder = static_cast<unsigned __int128>(1) << 64;
  const unsigned __int128 divisor = (static_cast<unsigned __int128>(1) << 32) | EdcPolynomial;
  std::uint64_t quotient = 0;
  for (int d = 64; d >= 32; --d)
    if ((remainder >> d) & 1) {
      quotient |= std::uint64_t{1} << (d - 32);
      remainder ^= divisor << (d - 32);
    }
  return quotient;
}

// The low `bits` bits of v in the opposite order: the term of x^j goes to
// bit bits-1-j, the order the register holds them in.
constexpr std::uint64_t Reflect(std::uint64_t v, unsigned bits) {
  std::uint64_t r = 0;
  for (unsigned i = 0; i < bits; ++i) r |= ((v >> i) & 1) << (bits - 1 - i);
  return r;
}

// The multiplier of a 64-bit half that stands `distance` bits before
// where it is added in.
constexpr std::uint64_t FoldFactor(unsigned distance) { return Reflect(PowerOfXModEdc(distance - 1), 64); }

// Each block's first (high) half stands 64 bits further off than its last.
constexpr std::uint64_t Fold512High = FoldFactor(512 + 64), Fold512Low = FoldFactor(512);  // four blocks on
constexpr std::uint64_t Fold128High = FoldFactor(128 + 64), Fold128Low = FoldFactor(128);  // the next block
// The reduction: the last block times x^32, from 128 bits to 96 (its high
// half times x^96), then to 64 (the top 32 times x^64); then Barrett's
// quotient floor(x^64 / P) and P itself, both of 33 bits.
constexpr std::uint64_t Reduce96 = FoldFactor(96), Reduce64 = FoldFactor(64);
constexpr std::uint64_t BarrettQuotient = Reflect(X64OverEdc(), 33);
constexpr std::uint64_t BarrettPolynomial = Reflect((std::uint64_t{1} << 32) | EdcPolynomial, 33);

__attribute__((target("pclmul"))) inline __m128i Fold(__m128i block, __m128i factors, __m128i into) {
  const __m128i high = _mm_clmulepi64_si128(block, factors, 0x00), low = _mm_clmulepi64_si128(block, factors, 0x11);
  return _mm_xor_si128(_mm_xor_si128(high, low), into);
}

inline __m128i Word(std::uint64_t v) { return _mm_cvtsi64_si128(static_cast<long long>(v)); }
inline __m128i Pair(std::uint64_t high, std::uint64_t low) {
  return _mm_set_epi64x(static_cast<long long>(high), static_cast<long long>(low));
}

__attribute__((target("pclmul"))) std::uint32_t ReduceEdc(__m128i x) {
  const __m128i t =
      _mm_xor_si128(_mm_clmulepi64_si128(x, Word(Reduce96), 0x00), _mm_slli_si128(_mm_srli_si128(x, 8), 4));
  const __m128i u = _mm_xor_si128(t, _mm_clmulepi64_si128(t, Word(Reduce64), 0x00));
  const auto bits = static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_srli_si128(u, 8)));
  const auto quotient =
      static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_clmulepi64_si128(Word(bits & 0xFFFFFFFF), Word(BarrettQuotient), 0x00)));
  const __m128i product = _mm_clmulepi64_si128(Word(quotient & 0xFFFFFFFF), Word(BarrettPolynomial), 0x00);
  return static_cast<std::uint32_t>((bits ^ static_cast<std::uint64_t>(_mm_cvtsi128_si64(product))) >> 32);
}

// Runs shorter than this are quicker by the tables.
constexpr std::size_t FoldingFrom = 64;

__attribute__((target("pclmul"))) std::uint32_t ComputeEdcFolding(const std::uint8_t* bytes, std::size_t count,
                                                                   std::uint32_t start) {
  if (count < FoldingFrom) return ComputeEdcPortable(bytes, count, start);
  // The register's start is added into the run's first 32 bits.
  __m128i a0 = _mm_xor_si128(Load(bytes), _mm_cvtsi32_si128(static_cast<int>(start)));
  __m128i a1 = Load(bytes + 16), a2 = Load(bytes + 32), a3 = Load(bytes + 48);
  bytes += 64;
  count -= 64;
  const __m128i by512 = Pair(Fold512Low, Fold512High);
  for (; count >= 64; bytes += 64, count -= 64) {
    a0 = Fold(a0, by512, Load(bytes));
    a1 = Fold(a1, by512, Load(bytes + 16));
    a2 = Fold(a2, by512, Load(bytes + 32));
    a3 = Fold(a3, by512, Load(bytes + 48));
  }
  const __m128i by128 = Pair(Fold128Low, Fold128High);
  __m128i a = Fold(Fold(Fold(a0, by128, a1), by128, a2), by128, a3);
  for (; count >= 16; bytes += 16, count -= 16) a = Fold(a, by128, Load(bytes));
  return ComputeEdcPortable(bytes, count, ReduceEdc(a));
}

#endif

#ifdef DISC_X86_VECTORS

// The parity 16 bytes (eight words, in both planes) at a time, vectors
// side by side in the lanes as the portable code has them side by side in
// its loop; 16 bytes is x86-64's baseline, so there is nothing to ask the
// processor. The small loops are unrolled so that their vectors stay in
// registers (-O2 keeps them in memory otherwise, at twice the time).
inline __m128i TimesAlphaBytes(__m128i x) {
  const __m128i top = _mm_cmplt_epi8(x, _mm_setzero_si128());
  return _mm_xor_si128(_mm_add_epi8(x, x), _mm_and_si128(top, _mm_set1_epi8(0x1D)));
}

// The sums of `Registers` * 8 vectors' words; a vector's lanes past the
// last vector are never written.
template <int Registers>
struct TParityLanes {
  __m128i Sum[Registers] = {}, Weighted[Registers] = {};

  void Add(int r, __m128i d) {
    Sum[r] = _mm_xor_si128(Sum[r], d);
    Weighted[r] = TimesAlphaBytes(_mm_xor_si128(Weighted[r], d));
  }

  // As WriteParity ends: p0 = (sum + alpha * weighted) / (alpha + 1), p1 = sum + p0.
  void Write(std::uint8_t* words, unsigned vectors, unsigned total) const {
    alignas(16) std::uint8_t sum[16 * Registers], both[16 * Registers];
    #pragma GCC unroll 8
    for (int r = 0; r < Registers; ++r) {
      _mm_store_si128(reinterpret_cast<__m128i*>(sum + 16 * r), Sum[r]);
      _mm_store_si128(reinterpret_cast<__m128i*>(both + 16 * r), _mm_xor_si128(Sum[r], TimesAlphaBytes(Weighted[r])));
    }
    std::uint8_t* p0 = words + 2 * total;
    std::uint8_t* p1 = p0 + 2 * vectors;
    for (unsigned i = 0; i < 2 * vectors; ++i) {
      p0[i] = OverAlphaPlusOne[both[i]];
      p1[i] = static_cast<std::uint8_t>(sum[i] ^ p0[i]);
    }
  }
};

// P's vectors are its 43 columns, so each of its 24 rows is 86 bytes in a
// row: six loads, the last reaching into bytes no vector takes.
void WritePParityVectors(std::uint8_t* words) {
  TParityLanes<6> lanes;
  for (unsigned row = 0; row < 24; ++row)
    #pragma GCC unroll 8
    for (int r = 0; r < 6; ++r) lanes.Add(r, Load(words + 86 * row + 16 * r));
  lanes.Write(words, 43, 43 * 24);
}

// Transposes eight rows of eight words into eight columns, in place.
inline void TransposeWords(__m128i m[8]) {
  __m128i a[8], b[8];
  #pragma GCC unroll 8
  for (int i = 0; i < 4; ++i) {
    a[i] = _mm_unpacklo_epi16(m[2 * i], m[2 * i + 1]);
    a[i + 4] = _mm_unpackhi_epi16(m[2 * i], m[2 * i + 1]);
  }
  // a: rows 0-1, 2-3, 4-5, 6-7 of columns 0-3, then of columns 4-7
  #pragma GCC unroll 8
  for (int i = 0; i < 2; ++i) {
    b[4 * i] = _mm_unpacklo_epi32(a[4 * i], a[4 * i + 1]);
    b[4 * i + 1] = _mm_unpackhi_epi32(a[4 * i], a[4 * i + 1]);
    b[4 * i + 2] = _mm_unpacklo_epi32(a[4 * i + 2], a[4 * i + 3]);
    b[4 * i + 3] = _mm_unpackhi_epi32(a[4 * i + 2], a[4 * i + 3]);
  }
  // b: rows 0-3 of columns 0-1, 2-3, rows 4-7 of the same, then columns 4-7
  #pragma GCC unroll 8
  for (int i = 0; i < 2; ++i)
    #pragma GCC unroll 8
    for (int j = 0; j < 2; ++j) {
      m[4 * i + 2 * j] = _mm_unpacklo_epi64(b[4 * i + j], b[4 * i + j + 2]);
      m[4 * i + 2 * j + 1] = _mm_unpackhi_epi64(b[4 * i + j], b[4 * i + j + 2]);
    }
}

// Q's vectors are diagonals: step k of vector v is word (44k + 43v) mod
// 1118, which is column k, row (k + v) mod 26, of the 26 rows of 43 words
// P's rows and parity make. So the rows are first turned into columns,
// each written twice over so that any 26 rows in turn from any row are
// one load away, and then each step is four loads.
void WriteQParityVectors(std::uint8_t* words) {
  constexpr int Rows = 26, Columns = 43;
  // Columns in blocks of eight by eight words; past the last column are
  // five more (of the next row, or P's), and past the last row six of none.
  alignas(16) std::uint16_t columns[48][2 * Rows + 6];
  for (int block = 0; block < 6; ++block)
    for (int band = 3; band >= 0; --band) {  // the last band first: its spare rows fall where the second copy goes
      __m128i m[8];
      #pragma GCC unroll 8
      for (int i = 0; i < 8; ++i) {
        const int row = 8 * band + i;
        m[i] = row < Rows ? Load(words + 2 * (Columns * row + 8 * block)) : _mm_setzero_si128();
      }
      TransposeWords(m);
      #pragma GCC unroll 8
      for (int j = 0; j < 8; ++j) {
        std::uint16_t* column = columns[8 * block + j];
        _mm_storeu_si128(reinterpret_cast<__m128i*>(column + 8 * band), m[j]);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(column + Rows + 8 * band), m[j]);
      }
    }
  TParityLanes<4> lanes;
  for (int k = 0; k < Columns; ++k) {
    const std::uint16_t* step = columns[k] + k % Rows;
    #pragma GCC unroll 8
    for (int r = 0; r < 4; ++r) lanes.Add(r, Load(reinterpret_cast<const std::uint8_t*>(step + 8 * r)));
  }
  lanes.Write(words, Rows, Rows * Columns);
}

#endif

void WriteEcc(std::uint8_t* sector, bool headerAsZero, TCodePath path) {
  // CD-ROM XA computes a Form 1 sector's parity with its header as zero, so
  // the same data has the same codes at any address.
  std::uint8_t header[4];
  if (headerAsZero) {
    std::memcpy(header, sector + HeaderAt, 4);
    std::memset(sector + HeaderAt, 0, 4);
  }
#ifdef DISC_X86_VECTORS
  if (path == TCodePath::Vector) {
    WritePParityVectors(sector + HeaderAt);
    WriteQParityVectors(sector + HeaderAt);
  } else
#else
  static_cast<void>(path);
#endif
  {
    WriteParity(sector + HeaderAt, 43, 24, 43, 1);
    WriteParity(sector + HeaderAt, 26, 43, 44, 43);
  }
  if (headerAsZero) std::memcpy(sector + HeaderAt, header, 4);
}


std::uint8_t Bcd(unsigned v) { return static_cast<std::uint8_t>(((v / 10) << 4) | (v % 10)); }

}  // namespace

bool HasVectorEdc() {
#ifdef DISC_X86_VECTORS
  return rtl::CpuFeatures().Pclmul;
#else
  return false;
#endif
}

std::uint32_t ComputeEdcBy(TCodePath path, const std::uint8_t* bytes, std::size_t count, std::uint32_t start) {
#ifdef DISC_X86_VECTORS
  if (path == TCodePath::Vector && HasVectorEdc()) return ComputeEdcFolding(bytes, count, start);
#else
  static_cast<void>(path);
#endif
  return ComputeEdcPortable(bytes, count, start);
}

std::uint32_t ComputeEdc(const std::uint8_t* bytes, std::size_t count, std::uint32_t start) {
#ifdef DISC_X86_VECTORS
  static const bool folding = HasVectorEdc();
  if (folding) return ComputeEdcFolding(bytes, count, start);
#endif
  return ComputeEdcPortable(bytes, count, start);
}
bool HasVectorEcc() {
#ifdef DISC_X86_VECTORS
  return true;
#else
  return false;
#endif
}

void WriteSectorCodesBy(TCodePath path, std::uint8_t* sector, TSectorKind kind) {
  switch (kind) {
    case TSectorKind::Mode1:
      WriteEdc(sector, 0, Mode1EdcAt, path);
      WriteEcc(sector, false, path);
      break;
    case TSectorKind::Mode2Form1:
      WriteEdc(sector, SubheaderAt, Form1EdcAt, path);
      WriteEcc(sector, true, path);
      break;
    case TSectorKind::Mode2Form2:
      if (rtl::LoadLong(sector + Form2EdcAt) != 0) WriteEdc(sector, SubheaderAt, Form2EdcAt, path);
      break;
    case TSectorKind::Uncoded: break;
  }
}

void WriteSectorCodes(std::uint8_t* sector, TSectorKind kind) { WriteSectorCodesBy(TCodePath::Vector, sector, kind); }

void WriteSyncAndEcc(std::uint8_t* sector) {
  std::memcpy(sector, SyncPattern, SyncSize);
  WriteEcc(sector, sector[ModeAt] == 2, TCodePath::Vector);
}

bool CheckSectorCodes(const std::uint8_t* sector) {
  std::uint8_t copy[RawSectorSize];
  std::memcpy(copy, sector, RawSectorSize);
  WriteSectorCodes(copy, SectorKindOf(sector));
  return std::memcmp(copy, sector, RawSectorSize) == 0;
}

// Fewer sectors than this are done on the calling thread. Starting a
// thread, with the memory it first takes, costs 0.1 to 0.4 ms in the
// virtual machines this runs on, about what the codes of 500 sectors do.
constexpr std::size_t SectorsPerThread = 512;

unsigned ThreadsFor(std::size_t sectors) {
  return static_cast<unsigned>(std::min<std::size_t>(rtl::UsableCores(), (sectors + SectorsPerThread - 1) / SectorsPerThread));
}

std::size_t WriteSectorCodes(const std::vector<std::uint8_t*>& sectors) {
  std::atomic<std::size_t> coded{0};
  rtl::ForEachParallel(sectors.size(), ThreadsFor(sectors.size()), [&](std::size_t i) {
    const TSectorKind kind = SectorKindOf(sectors[i]);
    if (kind == TSectorKind::Uncoded) return;
    WriteSectorCodes(sectors[i], kind);
    coded.fetch_add(1, std::memory_order_relaxed);
  });
  return coded.load();
}

std::size_t CountWrongSectorCodes(const std::vector<const std::uint8_t*>& sectors) {
  std::atomic<std::size_t> wrong{0};
  rtl::ForEachParallel(sectors.size(), ThreadsFor(sectors.size()), [&](std::size_t i) {
    if (!CheckSectorCodes(sectors[i])) wrong.fetch_add(1, std::memory_order_relaxed);
  });
  return wrong.load();
}

void BuildSector(std::uint8_t* sector, TSectorKind kind, std::uint32_t number, const std::uint8_t* data,
                 std::uint8_t submode) {
  if (kind == TSectorKind::Uncoded) throw std::invalid_argument("an uncoded sector has no header to build");
  if (number > MaxSectorNumber)
    throw std::out_of_range("sector " + std::to_string(number) + " lies past 99:59:74, the last address");
  std::memset(sector, 0, RawSectorSize);
  std::memcpy(sector, SyncPattern, SyncSize);
  const std::uint32_t frames = number + 150;
  sector[12] = Bcd(frames / (75 * 60));
  sector[13] = Bcd(frames / 75 % 60);
  sector[14] = Bcd(frames % 75);
  if (kind == TSectorKind::Mode1) {
    sector[ModeAt] = 1;
    std::memcpy(sector + Mode1DataAt, data, IsoSectorSize);
    WriteSectorCodes(sector, kind);
    return;
  }
  sector[ModeAt] = 2;
  const bool form2 = kind == TSectorKind::Mode2Form2;
  submode = static_cast<std::uint8_t>(form2 ? submode | XaForm2 : submode & ~XaForm2);
  sector[SubmodeAt] = sector[SubmodeAt + 4] = submode;
  std::memcpy(sector + Mode2DataAt, data, form2 ? Form2DataSize : IsoSectorSize);
  if (form2)
    WriteEdc(sector, SubheaderAt, Form2EdcAt);
  else
    WriteSectorCodes(sector, kind);
}

}  // namespace disc
