// Where the parts of a raw 2,352-byte CD sector lie, read from its sync,
// mode byte and subheader. The sector reader (where the user data is) and
// the codes writer (which codes it carries) both go by this one reading.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace disc {

constexpr std::size_t RawSectorSize = 2352;
constexpr std::size_t IsoSectorSize = 2048;  // and the user data of Mode 1 and Form 1

constexpr std::size_t SyncSize = 12;
constexpr std::size_t ModeAt = 15;            // the mode byte, last of the header
constexpr std::size_t SubheaderAt = 16;       // Mode 2: file, channel, submode, coding, twice
constexpr std::size_t SubmodeAt = SubheaderAt + 2;
constexpr std::size_t Mode1DataAt = 16;       // also where a sector of another mode is read from
constexpr std::size_t Mode2DataAt = 24;       // after the subheader
constexpr std::size_t Form2DataSize = 2324;
constexpr std::size_t Mode0DataSize = 2336;   // all that follows the header
constexpr std::uint8_t XaForm2 = 0x20;        // the submode bit of a Form 2 sector

constexpr std::uint8_t SyncPattern[SyncSize] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};

// Which codes a sector carries. Offsets are into the 2,352 raw bytes.
enum class TSectorKind {
  Mode1,       // EDC over 0-2063 at 2064; P at 2076, Q at 2248
  Mode2Form1,  // EDC over 16-2071 at 2072; P and Q as Mode 1, the header taken as zero
  Mode2Form2,  // EDC over 16-2347 at 2348, or zero for none; no ECC
  Uncoded,     // audio, Mode 0, anything without the sync: no codes at all
};

// Where a sector's user data lies inside its raw bytes.
struct TUserData {
  std::size_t Offset, Length;
};

struct TSectorLayout {
  TSectorKind Kind;
  TUserData Data;
};

// Whether raw bytes begin with the sync pattern of a data sector.
inline bool HasSync(const std::uint8_t* bytes) { return std::memcmp(bytes, SyncPattern, SyncSize) == 0; }

// Reads the first 19 bytes only, so a sector's header alone will do. Mode 2
// is read as CD-ROM XA, as every PlayStation disc is: the Form 2 bit of the
// first submode byte decides the form. Mode 1 and Form 1 carry 2,048 bytes,
// Form 2 2,324; a sector of another mode is read whole after its header, and
// one without the sync (audio, or damage) is taken as it stands.
inline TSectorLayout ClassifySector(const std::uint8_t* sector) {
  if (!HasSync(sector)) return {TSectorKind::Uncoded, {0, RawSectorSize}};
  switch (sector[ModeAt]) {
    case 1: return {TSectorKind::Mode1, {Mode1DataAt, IsoSectorSize}};
    case 2:
      if (sector[SubmodeAt] & XaForm2) return {TSectorKind::Mode2Form2, {Mode2DataAt, Form2DataSize}};
      return {TSectorKind::Mode2Form1, {Mode2DataAt, IsoSectorSize}};
    default: return {TSectorKind::Uncoded, {Mode1DataAt, Mode0DataSize}};
  }
}

}  // namespace disc
