#include "disc/Chd.h"

#include <FLAC/stream_decoder.h>
#include <lzma.h>
#include <nettle/sha1.h>
#include <zlib.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "disc/SectorCodes.h"
#include "rtl/Parallel.h"

namespace disc {

namespace {

constexpr std::uint8_t Tag[8] = {'M', 'C', 'o', 'm', 'p', 'r', 'H', 'D'};
constexpr std::size_t FrameSectorBytes = RawSectorSize;  // of a frame's 2,448
constexpr std::size_t SubcodeBytes = ChdFrameSize - RawSectorSize;

constexpr std::uint32_t FourCc(const char (&c)[5]) {
  return std::uint32_t{std::uint8_t(c[0])} << 24 | std::uint32_t{std::uint8_t(c[1])} << 16 |
         std::uint32_t{std::uint8_t(c[2])} << 8 | std::uint8_t(c[3]);
}
constexpr std::uint32_t CdLzma = FourCc("cdlz"), CdDeflate = FourCc("cdzl"), CdFlac = FourCc("cdfl"),
                        CdZstd = FourCc("cdzs");
constexpr std::uint32_t TrackTag = FourCc("CHT2"), OldTrackTag = FourCc("CHTR");

// How a hunk is kept, the map's first byte; 7 and up exist only in the
// map's packed form.
enum : std::uint8_t {
  Codec0 = 0, Codec3 = 3, Uncompressed = 4, SelfRef = 5, ParentRef = 6,
  RleSmall = 7, RleLarge = 8, Self0 = 9, Self1 = 10, ParentSelf = 11, Parent0 = 12, Parent1 = 13,
  ZeroHunk = 0xFE,  // of an uncompressed map: never written, read as zeros
};

std::uint64_t LoadBig(const std::uint8_t* p, unsigned bytes) {
  std::uint64_t v = 0;
  for (unsigned i = 0; i < bytes; ++i) v = v << 8 | p[i];
  return v;
}

void StoreBig(std::uint8_t* p, std::uint64_t v, unsigned bytes) {
  for (unsigned i = bytes; i-- > 0; v >>= 8) p[i] = static_cast<std::uint8_t>(v);
}

// CRC-16 of CCITT (polynomial 0x1021, from 0xFFFF, not reflected): the
// map's and each hunk's check.
constexpr std::array<std::uint16_t, 256> MakeCrc16Table() {
  std::array<std::uint16_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    std::uint16_t c = static_cast<std::uint16_t>(i << 8);
    for (int b = 0; b < 8; ++b) c = static_cast<std::uint16_t>((c & 0x8000) ? (c << 1) ^ 0x1021 : c << 1);
    t[i] = c;
  }
  return t;
}
constexpr std::array<std::uint16_t, 256> Crc16Table = MakeCrc16Table();

std::uint16_t Crc16(const std::uint8_t* p, std::size_t n) {
  std::uint16_t crc = 0xFFFF;
  for (std::size_t i = 0; i < n; ++i) crc = static_cast<std::uint16_t>(crc << 8 ^ Crc16Table[(crc >> 8) ^ p[i]]);
  return crc;
}

std::string TagText(std::uint32_t tag) {
  std::string s;
  for (int shift = 24; shift >= 0; shift -= 8) {
    const char c = static_cast<char>(tag >> shift);
    s += (c >= 0x20 && c < 0x7F) ? c : '?';
  }
  return s;
}

// Bits read from the most significant down; past the end they read as
// zeros, and Overrun tells it.
class TBitReader {
public:
  TBitReader(const std::uint8_t* data, std::size_t size) : Data(data), Size(size) {}
  std::uint32_t Peek(unsigned bits) const {
    std::uint32_t v = 0;
    for (unsigned i = 0; i < bits; ++i) {
      const std::uint64_t at = Position + i;
      const unsigned bit = at / 8 < Size ? (Data[at / 8] >> (7 - at % 8)) & 1 : 0;
      v = v << 1 | bit;
    }
    return v;
  }
  void Skip(unsigned bits) { Position += bits; }
  std::uint32_t Read(unsigned bits) {
    const std::uint32_t v = Peek(bits);
    Position += bits;
    return v;
  }
  bool Overrun() const { return Position > std::uint64_t{Size} * 8; }

private:
  const std::uint8_t* Data;
  std::size_t Size;
  std::uint64_t Position = 0;
};

// The map's Huffman code: 16 symbols of at most 8 bits, their lengths sent
// with runs, the codes canonical with the longest lengths numbered first.
class THuffman {
public:
  static constexpr unsigned Symbols = 16, MaxBits = 8;

  // False for lengths that make no code.
  bool ImportLengths(TBitReader& in) {
    const unsigned width = 4;  // bits of a length, for codes of at most 8 bits
    unsigned n = 0;
    while (n < Symbols) {
      unsigned bits = in.Read(width);
      if (bits != 1) {
        Lengths[n++] = static_cast<std::uint8_t>(bits);
        continue;
      }
      bits = in.Read(width);
      if (bits == 1) {
        Lengths[n++] = 1;
        continue;
      }
      const unsigned repeat = in.Read(width) + 3;
      if (n + repeat > Symbols) return false;
      for (unsigned i = 0; i < repeat; ++i) Lengths[n++] = static_cast<std::uint8_t>(bits);
    }
    if (in.Overrun()) return false;
    return BuildTable();
  }
  // The next symbol; Symbols where the bits are no code.
  unsigned Decode(TBitReader& in) const {
    const std::uint16_t entry = Table[in.Peek(MaxBits)];
    in.Skip(entry & 0xF);
    return entry >> 4;
  }

private:
  bool BuildTable() {
    unsigned count[MaxBits + 1] = {};
    for (std::uint8_t l : Lengths) {
      if (l > MaxBits) return false;
      ++count[l];
    }
    // Kraft's sum: more codes than the bits hold make no code.
    std::uint32_t room = 0;
    for (unsigned l = 1; l <= MaxBits; ++l) room += count[l] << (MaxBits - l);
    if (room > (1u << MaxBits)) return false;
    unsigned start[MaxBits + 2] = {};
    unsigned next = 0;
    for (unsigned l = MaxBits; l >= 1; --l) {
      const unsigned after = (next + count[l]) >> 1;
      start[l] = next;
      next = after;
    }
    Table.fill(static_cast<std::uint16_t>(Symbols << 4 | MaxBits));
    for (unsigned s = 0; s < Symbols; ++s) {
      const unsigned l = Lengths[s];
      if (l == 0) continue;
      const unsigned code = start[l]++;
      const unsigned shift = MaxBits - l;
      if ((code + 1) << shift > Table.size()) return false;
      for (unsigned i = code << shift; i < (code + 1) << shift; ++i)
        Table[i] = static_cast<std::uint16_t>(s << 4 | l);
    }
    return true;
  }
  std::uint8_t Lengths[Symbols] = {};
  std::array<std::uint16_t, 1u << MaxBits> Table{};
};

// Each thread keeps the last few hunks it unpacked: a scan reads sectors
// in order, so a hunk is unpacked once however its sectors are read.
constexpr unsigned CachedHunks = 4;
struct THunkCache {
  std::uint64_t Image[CachedHunks] = {};
  std::uint64_t Hunk[CachedHunks] = {};
  std::vector<std::uint8_t> Bytes[CachedHunks];
  unsigned Next = 0;
};
thread_local THunkCache Cache;
std::atomic<std::uint64_t> NextSerial{1};

// Inflates raw deflate data into exactly `size` bytes.
bool Inflate(const std::uint8_t* in, std::size_t inSize, std::uint8_t* out, std::size_t size, std::string& why) {
  z_stream z{};
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) {
    why = "zlib could not start";
    return false;
  }
  z.next_in = const_cast<Bytef*>(in);
  z.avail_in = static_cast<uInt>(inSize);
  z.next_out = out;
  z.avail_out = static_cast<uInt>(size);
  int rc = inflate(&z, Z_FINISH);
  bool ok = rc == Z_STREAM_END && z.total_out == size;
  if (rc == Z_BUF_ERROR && z.avail_out == 0) {
    // Full, and not at the stream's end: is there more to come?
    std::uint8_t more;
    z.next_out = &more;
    z.avail_out = 1;
    rc = inflate(&z, Z_FINISH);
    why = z.avail_out == 0 ? "it inflates past its size" : "its deflate data is damaged";
    ok = false;
  } else if (!ok) {
    why = rc == Z_STREAM_END ? "it inflates to less than its size" : "its deflate data is damaged";
  }
  inflateEnd(&z);
  return ok;
}

bool UnLzma(const std::uint8_t* in, std::size_t inSize, std::uint8_t* out, std::size_t size, std::uint32_t dictionary,
            std::string& why) {
  // No header: the properties are fixed (lc 3, lp 0, pb 2) and the
  // dictionary is the hunk's size.
  lzma_options_lzma options{};
  options.dict_size = std::max<std::uint32_t>(dictionary, LZMA_DICT_SIZE_MIN);
  options.lc = 3;
  options.lp = 0;
  options.pb = 2;
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_stream z = LZMA_STREAM_INIT;
  if (lzma_raw_decoder(&z, filters) != LZMA_OK) {
    why = "liblzma could not start";
    return false;
  }
  z.next_in = in;
  z.avail_in = inSize;
  z.next_out = out;
  z.avail_out = size;
  lzma_ret rc = LZMA_OK;
  while (z.avail_out > 0 && rc == LZMA_OK) {
    const std::size_t before = z.avail_out + z.avail_in;
    rc = lzma_code(&z, LZMA_RUN);
    if (z.avail_out + z.avail_in == before) break;  // no input left to make more
  }
  const bool ok = z.avail_out == 0;
  if (!ok) why = rc == LZMA_OK || rc == LZMA_STREAM_END ? "its LZMA data ends short of its size" : "its LZMA data is damaged";
  lzma_end(&z);
  return ok;
}

bool UnZstd(const std::uint8_t* in, std::size_t inSize, std::uint8_t* out, std::size_t size, std::string& why) {
  const std::size_t got = ZSTD_decompress(out, size, in, inSize);
  if (ZSTD_isError(got)) {
    why = ZSTD_getErrorCode(got) == ZSTD_error_dstSize_tooSmall ? "it inflates past its size"
                                                                 : std::string("its zstd data is damaged: ") + ZSTD_getErrorName(got);
    return false;
  }
  if (got != size) {
    why = "it inflates to less than its size";
    return false;
  }
  return true;
}

// CD audio as FLAC frames without the stream's header: libFLAC is handed
// a made-up STREAMINFO (44,100 Hz, 2 channels, 16 bits) before them.
struct TFlacRun {
  std::vector<std::uint8_t> Head;
  const std::uint8_t* Data;
  std::size_t Size;
  std::uint64_t At = 0;  // in Head and then Data
  std::uint8_t* Out;
  std::size_t OutSize, Done = 0;
  bool Overflow = false;
};

FLAC__StreamDecoderReadStatus FlacRead(const FLAC__StreamDecoder*, FLAC__byte buffer[], std::size_t* bytes, void* data) {
  auto& run = *static_cast<TFlacRun*>(data);
  const std::uint64_t total = run.Head.size() + run.Size;
  std::size_t n = 0;
  while (n < *bytes && run.At < total) {
    buffer[n++] = run.At < run.Head.size() ? run.Head[run.At] : run.Data[run.At - run.Head.size()];
    ++run.At;
  }
  *bytes = n;
  return n == 0 ? FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM : FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
}

FLAC__StreamDecoderTellStatus FlacTell(const FLAC__StreamDecoder*, FLAC__uint64* offset, void* data) {
  *offset = static_cast<TFlacRun*>(data)->At;
  return FLAC__STREAM_DECODER_TELL_STATUS_OK;
}

FLAC__StreamDecoderWriteStatus FlacWrite(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                         const FLAC__int32* const samples[], void* data) {
  auto& run = *static_cast<TFlacRun*>(data);
  if (frame->header.channels != 2 || frame->header.bits_per_sample != 16) {
    run.Overflow = true;
    return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
  }
  for (unsigned i = 0; i < frame->header.blocksize; ++i) {
    if (run.Done + 4 > run.OutSize) {
      run.Overflow = true;
      return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    }
    // Big-endian samples, as the CHD keeps CD audio.
    for (unsigned c = 0; c < 2; ++c) {
      const auto v = static_cast<std::uint16_t>(samples[c][i]);
      run.Out[run.Done++] = static_cast<std::uint8_t>(v >> 8);
      run.Out[run.Done++] = static_cast<std::uint8_t>(v);
    }
  }
  return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

void FlacError(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void* data) {
  static_cast<TFlacRun*>(data)->Overflow = true;
}

// Decodes FLAC frames into exactly `size` bytes; `used` is set to the bytes
// of `in` they took.
bool UnFlac(const std::uint8_t* in, std::size_t inSize, std::uint8_t* out, std::size_t size, std::size_t& used,
            std::string& why) {
  TFlacRun run{{}, in, inSize, 0, out, size};
  run.Head = {'f', 'L', 'a', 'C', 0x80, 0, 0, 34};
  std::uint8_t info[34] = {};
  StoreBig(info, 16, 2);     // smallest block
  StoreBig(info + 2, 65535, 2);  // largest
  // 44,100 Hz in 20 bits, 2 channels less one in 3, 16 bits less one in 5.
  const std::uint64_t packed = std::uint64_t{44100} << 44 | std::uint64_t{1} << 41 | std::uint64_t{15} << 36;
  StoreBig(info + 10, packed, 8);
  run.Head.insert(run.Head.end(), info, info + sizeof info);
  FLAC__StreamDecoder* decoder = FLAC__stream_decoder_new();
  if (!decoder) {
    why = "libFLAC could not start";
    return false;
  }
  FLAC__stream_decoder_set_md5_checking(decoder, false);
  bool ok = FLAC__stream_decoder_init_stream(decoder, FlacRead, nullptr, FlacTell, nullptr, nullptr, FlacWrite,
                                             nullptr, FlacError, &run) == FLAC__STREAM_DECODER_INIT_STATUS_OK;
  if (ok) ok = FLAC__stream_decoder_process_until_end_of_metadata(decoder);
  while (ok && run.Done < size && !run.Overflow) {
    if (!FLAC__stream_decoder_process_single(decoder)) ok = false;
    if (FLAC__stream_decoder_get_state(decoder) == FLAC__STREAM_DECODER_END_OF_STREAM) break;
  }
  FLAC__uint64 position = 0;
  if (ok && run.Done == size && !run.Overflow && FLAC__stream_decoder_get_decode_position(decoder, &position) &&
      position >= run.Head.size()) {
    used = static_cast<std::size_t>(position - run.Head.size());
  } else {
    why = run.Overflow ? "its FLAC data is damaged or runs past its size" : "its FLAC data ends short of its size";
    ok = false;
  }
  FLAC__stream_decoder_delete(decoder);
  return ok;
}

// Codecs of CD frames: each hunk holds its frames' sectors packed as one
// stream and their subcode as another.
void UnpackCdHunk(std::uint32_t codec, const std::uint8_t* in, std::size_t inSize, std::uint8_t* out,
                  std::uint32_t hunkBytes) {
  std::string why;
  const std::uint32_t frames = hunkBytes / ChdFrameSize;
  std::vector<std::uint8_t> sectors(std::size_t{frames} * FrameSectorBytes), subcode(std::size_t{frames} * SubcodeBytes);
  bool ok = true;
  std::vector<std::uint8_t> stripped;  // a bit a frame: sync and ECC left out
  if (codec == CdFlac) {
    std::size_t used = 0;
    ok = UnFlac(in, inSize, sectors.data(), sectors.size(), used, why) &&
         Inflate(in + used, inSize - used, subcode.data(), subcode.size(), why);
  } else {
    const std::size_t flags = (frames + 7) / 8;
    const unsigned lengthBytes = hunkBytes < 65536 ? 2 : 3;
    if (inSize < flags + lengthBytes) throw rtl::EToolError("it is shorter than its header");
    stripped.assign(in, in + flags);
    const std::size_t first = static_cast<std::size_t>(LoadBig(in + flags, lengthBytes));
    const std::size_t start = flags + lengthBytes;
    if (first > inSize - start) throw rtl::EToolError("its sectors' length runs past the hunk");
    const std::uint8_t* a = in + start;
    const std::uint8_t* b = a + first;
    const std::size_t bSize = inSize - start - first;
    if (codec == CdLzma) ok = UnLzma(a, first, sectors.data(), sectors.size(), hunkBytes, why) &&
                              Inflate(b, bSize, subcode.data(), subcode.size(), why);
    else if (codec == CdDeflate) ok = Inflate(a, first, sectors.data(), sectors.size(), why) &&
                                      Inflate(b, bSize, subcode.data(), subcode.size(), why);
    else ok = UnZstd(a, first, sectors.data(), sectors.size(), why) &&
              UnZstd(b, bSize, subcode.data(), subcode.size(), why);
  }
  if (!ok) throw rtl::EToolError(why);
  for (std::uint32_t f = 0; f < frames; ++f) {
    std::uint8_t* frame = out + std::size_t{f} * ChdFrameSize;
    std::memcpy(frame, sectors.data() + std::size_t{f} * FrameSectorBytes, FrameSectorBytes);
    std::memcpy(frame + FrameSectorBytes, subcode.data() + std::size_t{f} * SubcodeBytes, SubcodeBytes);
    if (!stripped.empty() && (stripped[f / 8] >> (f % 8) & 1)) WriteSyncAndEcc(frame);
  }
}

bool KnownCodec(std::uint32_t c) { return c == CdLzma || c == CdDeflate || c == CdFlac || c == CdZstd; }

std::string Count(std::uint64_t n) {
  std::string digits = std::to_string(n), out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

}  // namespace

bool HasChdTag(const std::uint8_t* bytes, std::size_t size) {
  return size >= sizeof Tag && std::memcmp(bytes, Tag, sizeof Tag) == 0;
}

TChdImage::TChdImage(std::shared_ptr<const rtl::TInputFile> file) : File(std::move(file)), Serial(NextSerial++) {
  ReadHeader();
  UncompressedMap = Codecs[0] == 0 && Codecs[1] == 0 && Codecs[2] == 0 && Codecs[3] == 0;
  if (UncompressedMap) ReadUncompressedMap();
  else ReadMap();
  ReadTracks();
}

TChdImage::~TChdImage() {
  for (unsigned i = 0; i < CachedHunks; ++i)
    if (Cache.Image[i] == Serial) Cache.Image[i] = 0;
}

void TChdImage::Refuse(const std::string& reason) const { throw rtl::EToolError("not a CHD this program reads: " + reason); }

void TChdImage::ReadHeader() {
  std::uint8_t h[ChdHeaderSize] = {};
  const std::size_t got = File->ReadAt(0, h, sizeof h);
  if (got < 16) Refuse("it ends inside its header");
  const std::uint32_t length = static_cast<std::uint32_t>(LoadBig(h + 8, 4));
  const std::uint32_t version = static_cast<std::uint32_t>(LoadBig(h + 12, 4));
  if (version != 5) Refuse("version " + std::to_string(version) + "; only version 5, which chdman makes today, is read");
  if (length != ChdHeaderSize) Refuse("its header claims " + std::to_string(length) + " bytes, not 124");
  if (got < ChdHeaderSize) Refuse("it ends inside its header");
  for (int i = 0; i < 4; ++i) Codecs[i] = static_cast<std::uint32_t>(LoadBig(h + 16 + 4 * i, 4));
  LogicalBytes = LoadBig(h + 32, 8);
  MapOffset = LoadBig(h + 40, 8);
  MetaOffset = LoadBig(h + 48, 8);
  HunkSize = static_cast<std::uint32_t>(LoadBig(h + 56, 4));
  UnitBytes = static_cast<std::uint32_t>(LoadBig(h + 60, 4));
  std::memcpy(RawSha1, h + 64, 20);
  std::memcpy(ParentSha1, h + 104, 20);
  if (std::any_of(ParentSha1, ParentSha1 + 20, [](std::uint8_t b) { return b != 0; }))
    throw rtl::EToolError("a CHD made against a parent CHD, which this program does not read; "
                          "make it whole with chdman copy first");
  for (std::uint32_t c : Codecs)
    if (c != 0 && !KnownCodec(c))
      throw rtl::EToolError("the CHD's hunks are packed with \"" + TagText(c) +
                            "\", which this program does not read (it reads cdlz, cdzl, cdfl and cdzs)");
  if (UnitBytes != ChdFrameSize) Refuse("units of " + std::to_string(UnitBytes) + " bytes, not CD frames of 2,448");
  if (HunkSize == 0 || HunkSize % ChdFrameSize != 0 || HunkSize > MaxChdHunkBytes)
    Refuse("hunks of " + std::to_string(HunkSize) + " bytes, not a whole number of CD frames up to 1 MB");
  if (LogicalBytes == 0 || LogicalBytes % ChdFrameSize != 0 || LogicalBytes / ChdFrameSize > MaxChdFrames)
    Refuse("its header claims " + Count(LogicalBytes) + " bytes of CD frames, more than a CD holds or not whole frames");
  Hunks = (LogicalBytes + HunkSize - 1) / HunkSize;
  if (MapOffset < ChdHeaderSize || MapOffset >= File->Size()) Refuse("its map lies outside the file");
  if (MetaOffset != 0 && (MetaOffset < ChdHeaderSize || MetaOffset >= File->Size()))
    Refuse("its metadata lies outside the file");
}

void TChdImage::ReadUncompressedMap() {
  if (Hunks > (File->Size() - MapOffset) / 4) Refuse("its map runs past the end of the file");
  std::vector<std::uint8_t> raw(static_cast<std::size_t>(Hunks * 4));
  File->ReadAt(MapOffset, raw.data(), raw.size());
  Map.resize(static_cast<std::size_t>(Hunks));
  for (std::uint64_t i = 0; i < Hunks; ++i) {
    const std::uint64_t at = LoadBig(raw.data() + 4 * i, 4) * std::uint64_t{HunkSize};
    if (at == 0) {
      Map[i] = {ZeroHunk, 0, 0, 0};
      continue;
    }
    if (at > File->Size() || File->Size() - at < HunkSize)
      Refuse("hunk " + std::to_string(i) + " lies past the end of the file");
    Map[i] = {Uncompressed, HunkSize, at, 0};
  }
}

void TChdImage::ReadMap() {
  std::uint8_t h[16];
  if (File->ReadAt(MapOffset, h, sizeof h) != sizeof h) Refuse("its map runs past the end of the file");
  const std::uint32_t length = static_cast<std::uint32_t>(LoadBig(h, 4));
  const std::uint64_t dataStart = LoadBig(h + 4, 6);
  const std::uint16_t crc = static_cast<std::uint16_t>(LoadBig(h + 10, 2));
  const unsigned lengthBits = h[12], hunkBits = h[13], parentBits = h[14];
  if (length > File->Size() - MapOffset - 16) Refuse("its map runs past the end of the file");
  if (lengthBits > 32 || hunkBits > 32 || parentBits > 32) Refuse("its map's fields are wider than 32 bits");
  std::vector<std::uint8_t> packed(length);
  File->ReadAt(MapOffset + 16, packed.data(), packed.size());
  TBitReader in(packed.data(), packed.size());
  THuffman code;
  if (!code.ImportLengths(in)) Refuse("its map's code is damaged");

  std::vector<std::uint8_t> types(static_cast<std::size_t>(Hunks));
  std::uint8_t last = 0;
  std::uint32_t repeat = 0;
  for (std::uint64_t i = 0; i < Hunks; ++i) {
    if (repeat > 0) {
      types[i] = last;
      --repeat;
      continue;
    }
    const unsigned symbol = code.Decode(in);
    if (symbol == RleSmall) {
      types[i] = last;
      repeat = 2 + code.Decode(in);
    } else if (symbol == RleLarge) {
      types[i] = last;
      repeat = 2 + 16 + (code.Decode(in) << 4);
      repeat += code.Decode(in);
    } else if (symbol < THuffman::Symbols) {
      types[i] = last = static_cast<std::uint8_t>(symbol);
    } else {
      Refuse("its map's code is damaged");
    }
    if (in.Overrun()) Refuse("its map ends early");
  }

  Map.resize(static_cast<std::size_t>(Hunks));
  std::vector<std::uint8_t> expanded(static_cast<std::size_t>(Hunks) * 12);
  std::uint64_t offset = dataStart, lastSelf = 0;
  for (std::uint64_t i = 0; i < Hunks; ++i) {
    TMapEntry e{types[i], 0, 0, 0};
    switch (types[i]) {
      case Uncompressed:
      case 0: case 1: case 2: case 3:
        e.Length = types[i] == Uncompressed ? HunkSize : in.Read(lengthBits);
        e.Offset = offset;
        offset += e.Length;
        e.Crc = static_cast<std::uint16_t>(in.Read(16));
        break;
      case SelfRef: e.Offset = lastSelf = in.Read(hunkBits); break;
      case Self1: ++lastSelf; [[fallthrough]];
      case Self0: e.Type = SelfRef; e.Offset = lastSelf; break;
      case ParentRef: case ParentSelf: case Parent0: case Parent1:
        throw rtl::EToolError("a CHD made against a parent CHD, which this program does not read; "
                              "make it whole with chdman copy first");
      default: Refuse("its map names hunk type " + std::to_string(types[i]));
    }
    if (in.Overrun()) Refuse("its map ends early");
    std::uint8_t* x = expanded.data() + 12 * i;
    x[0] = e.Type;
    StoreBig(x + 1, e.Length, 3);
    StoreBig(x + 4, e.Offset, 6);
    StoreBig(x + 10, e.Crc, 2);
    Map[i] = e;
  }
  if (Crc16(expanded.data(), expanded.size()) != crc) Refuse("its map does not match its CRC-16");

  // Every hunk lies inside the file, and every self reference ends at a hunk
  // that holds data: a chain of references is followed once, and a loop refused.
  std::vector<std::uint8_t> state(Map.size(), 0);  // 0 not seen, 1 on the path, 2 resolved
  std::vector<std::uint64_t> path;
  for (std::uint64_t i = 0; i < Hunks; ++i) {
    TMapEntry& e = Map[i];
    if (e.Type != SelfRef) {
      if (e.Type <= Codec3 && (Codecs[e.Type] == 0))
        Refuse("hunk " + std::to_string(i) + " names codec " + std::to_string(e.Type) + ", which the header leaves empty");
      if (e.Offset > File->Size() || File->Size() - e.Offset < e.Length || e.Offset < ChdHeaderSize)
        Refuse("its map puts hunk " + std::to_string(i) + " past the end of the file");
      if (e.Length > HunkSize) Refuse("its map gives hunk " + std::to_string(i) + " more bytes packed than unpacked");
      state[i] = 2;
    }
  }
  for (std::uint64_t i = 0; i < Hunks; ++i) {
    if (state[i] == 2) continue;
    path.clear();
    std::uint64_t at = i;
    while (state[at] != 2) {
      if (state[at] == 1) Refuse("its map has hunk " + std::to_string(at) + " copy itself in a loop");
      state[at] = 1;
      path.push_back(at);
      if (Map[at].Offset >= Hunks) Refuse("its map has hunk " + std::to_string(at) + " copy a hunk past its last");
      at = Map[at].Offset;
    }
    const std::uint64_t target = Map[at].Type == SelfRef ? Map[at].Offset : at;
    for (std::uint64_t p : path) {
      Map[p].Offset = target;
      state[p] = 2;
    }
  }
}

void TChdImage::ReadTracks() {
  if (MetaOffset == 0) Refuse("it has no track list; it is not a CD image");
  std::set<std::uint64_t> seen;
  std::uint64_t at = MetaOffset;
  std::uint64_t frame = 0;
  std::uint32_t sector = 0;
  while (at != 0) {
    if (seen.size() >= MaxChdMetadataEntries) Refuse("more than " + std::to_string(MaxChdMetadataEntries) + " metadata entries");
    if (!seen.insert(at).second) Refuse("its metadata chain loops");
    std::uint8_t h[16];
    if (at < ChdHeaderSize || File->ReadAt(at, h, sizeof h) != sizeof h) Refuse("its metadata runs past the end of the file");
    const std::uint32_t tag = static_cast<std::uint32_t>(LoadBig(h, 4));
    const std::uint32_t length = static_cast<std::uint32_t>(LoadBig(h + 5, 3));
    const std::uint64_t next = LoadBig(h + 8, 8);
    if (length > File->Size() - at - 16) Refuse("its metadata runs past the end of the file");
    if (tag == TrackTag || tag == OldTrackTag) {
      if (length > MaxChdMetadataBytes) Refuse("a track entry of " + Count(length) + " bytes");
      std::string text(length, '\0');
      File->ReadAt(at + 16, reinterpret_cast<std::uint8_t*>(text.data()), length);
      text = text.c_str();
      TChdTrack t;
      char type[32] = {}, subtype[32] = {}, pregapType[32] = {}, pregapSub[32] = {};
      unsigned number = 0, frames = 0, pregap = 0, postgap = 0;
      const int n = tag == TrackTag
                        ? std::sscanf(text.c_str(), "TRACK:%u TYPE:%31s SUBTYPE:%31s FRAMES:%u PREGAP:%u PGTYPE:%31s PGSUB:%31s POSTGAP:%u",
                                      &number, type, subtype, &frames, &pregap, pregapType, pregapSub, &postgap)
                        : std::sscanf(text.c_str(), "TRACK:%u TYPE:%31s SUBTYPE:%31s FRAMES:%u", &number, type, subtype, &frames);
      if (n != (tag == TrackTag ? 8 : 4)) Refuse("a track entry it cannot read: \"" + text.substr(0, 80) + "\"");
      if (number != TrackList.size() + 1) Refuse("track " + std::to_string(number) + " out of order");
      t.Number = number;
      t.Type = type;
      if (t.Type == "MODE1_RAW") t.Kind = TChdTrackKind::Mode1Raw;
      else if (t.Type == "MODE2_RAW") t.Kind = TChdTrackKind::Mode2Raw;
      else if (t.Type == "AUDIO") t.Kind = TChdTrackKind::Audio;
      else if (t.Type == "MODE1") t.Kind = TChdTrackKind::Mode1;
      else if (t.Type == "MODE2_FORM1") t.Kind = TChdTrackKind::Mode2Form1;
      else
        throw rtl::EToolError("track " + std::to_string(number) + " is " + t.Type +
                              ", sectors of neither their raw 2,352 bytes nor 2,048 bytes of data, which this program "
                              "does not read from a CHD");
      if (std::string(subtype) != "NONE" && std::string(subtype) != "RW" && std::string(subtype) != "RW_RAW")
        Refuse("track " + std::to_string(number) + " has subcode of kind " + subtype);
      t.Frames = frames;
      t.Pregap = pregap;
      t.PregapStored = pregapType[0] == 'V';
      t.Postgap = postgap;
      if (frames == 0 || frames > MaxChdFrames || (t.PregapStored && pregap > frames))
        Refuse("track " + std::to_string(number) + " claims " + Count(frames) + " frames");
      t.FirstFrame = frame;
      t.FirstSector = sector;
      frame += (std::uint64_t{frames} + 3) / 4 * 4;
      sector += frames;
      if (frame > LogicalBytes / ChdFrameSize) Refuse("its tracks claim more frames than its header");
      TrackList.push_back(t);
    }
    at = next;
  }
  if (TrackList.empty()) Refuse("it has no track list; it is not a CD image");
  SectorTotal = sector;
  const auto cooked = [](const TChdTrack& t) { return t.Kind == TChdTrackKind::Mode1 || t.Kind == TChdTrackKind::Mode2Form1; };
  const std::size_t n = static_cast<std::size_t>(std::count_if(TrackList.begin(), TrackList.end(), cooked));
  if (n > 0 && n < TrackList.size())
    throw rtl::EToolError("its tracks mix raw sectors with 2,048-byte ones, which this program does not read as one image");
  SectorBytes = n > 0 ? IsoSectorSize : RawSectorSize;
}

std::string TChdImage::CodecNames() const {
  std::string s;
  for (std::uint32_t c : Codecs)
    if (c != 0) s += (s.empty() ? "" : ", ") + TagText(c);
  return s.empty() ? "none" : s;
}

std::string TChdImage::HunkName(std::uint64_t index) const {
  const std::uint64_t perHunk = HunkSize / ChdFrameSize;
  const std::uint64_t from = index * perHunk, to = from + perHunk;
  // The extracted image's sectors that lie in the hunk's frames.
  std::uint64_t first = UINT64_MAX, last = 0;
  for (const TChdTrack& t : TrackList) {
    const std::uint64_t a = std::max(from, t.FirstFrame), b = std::min(to, t.FirstFrame + t.Frames);
    if (a >= b) continue;
    first = std::min(first, t.FirstSector + (a - t.FirstFrame));
    last = std::max(last, t.FirstSector + (b - t.FirstFrame) - 1);
  }
  std::string name = "hunk " + std::to_string(index);
  if (first == UINT64_MAX) return name + " (no sectors)";
  return name + " (sectors " + std::to_string(first) + "-" + std::to_string(last) + ")";
}

void TChdImage::UnpackHunk(std::uint64_t index, std::uint8_t* into) const {
  const TMapEntry& e = Map[static_cast<std::size_t>(index)];
  if (e.Type == ZeroHunk) {
    std::memset(into, 0, HunkSize);
    return;
  }
  Unpacked.fetch_add(1, std::memory_order_relaxed);
  std::vector<std::uint8_t> packed(e.Length);
  if (File->ReadAt(e.Offset, packed.data(), packed.size()) != packed.size())
    throw rtl::EToolError("the file ends inside it");
  if (e.Type == Uncompressed) std::memcpy(into, packed.data(), HunkSize);
  else UnpackCdHunk(Codecs[e.Type], packed.data(), packed.size(), into, HunkSize);
  // An uncompressed map keeps no CRC; the whole disc's SHA-1 covers it.
  if (!UncompressedMap && Crc16(into, HunkSize) != e.Crc)
    throw rtl::EToolError("its bytes do not match their CRC-16");
}

void TChdImage::ReadHunk(std::uint64_t index, std::uint8_t* into) const {
  if (index >= Hunks) throw rtl::EToolError(File->Path() + ": hunk " + std::to_string(index) + " past the last");
  std::uint64_t source = index;
  if (Map[static_cast<std::size_t>(index)].Type == SelfRef) source = Map[static_cast<std::size_t>(index)].Offset;
  try {
    UnpackHunk(source, into);
  } catch (const rtl::EToolError& e) {
    std::string what = HunkName(index);
    if (source != index) what += ", a copy of " + HunkName(source) + ",";
    throw rtl::EToolError(what + " is damaged: " + e.what());
  }
}

// The store of a whole read. Slots are keyed by the hunk that holds the
// bytes (a copy reads its source's); a slot is filled once, by whoever
// claims it, and freed only after it is hashed and enough others came after.
class THunkShare {
public:
  THunkShare(const TChdImage& chd, unsigned threads, std::size_t storeBytes, bool inOrder)
      : Chd(chd), Threads(std::max(1u, threads)), InOrder(inOrder),
        MaxWaiting(std::max<std::size_t>(16, storeBytes / 2 / chd.HunkSize)),
        MaxKept(std::max<std::size_t>(16, storeBytes / 2 / chd.HunkSize)),
        Copied(static_cast<std::size_t>(chd.Hunks), false) {
    for (std::uint64_t i = 0; i < chd.Hunks; ++i)
      if (SourceOf(i) != i) Copied[static_cast<std::size_t>(SourceOf(i))] = true;
    sha1_init(&Sha);
    Hasher = std::thread([this] { Hash(); });
    // One reader in order (a disc written out) unpacks nothing ahead of
    // itself: the other cores do, from the start.
    if (InOrder)
      for (unsigned t = 1; t < Threads; ++t) Fillers.emplace_back([this] { Fill(); });
  }

  ~THunkShare() {
    rtl::StopAndJoin(Lock, Stop, Changed, Fillers);
    Hasher.join();
  }

  // Hunk `index` into `into`. Throws the error its source's unpacking threw.
  void Get(std::uint64_t index, std::uint8_t* into) {
    const std::uint64_t source = SourceOf(index);
    std::unique_lock<std::mutex> hold(Lock);
    for (;;) {
      // Once a hunk is found bad the whole read has failed: readers stop
      // rather than wait on hashing that will not go on.
      if (Failure) std::rethrow_exception(Failure);
      const auto it = Slots.find(source);
      if (it != Slots.end()) {
        TSlot& slot = it->second;
        if (!slot.Ready) {
          Changed.wait(hold);
          continue;
        }
        if (slot.Error) std::rethrow_exception(slot.Error);
        ++slot.Users;
        hold.unlock();
        std::memcpy(into, slot.Bytes.data(), Chd.HunkSize);
        hold.lock();
        --slot.Users;
        if (InOrder && index >= Taken) {
          Taken = index + 1;
          Changed.notify_all();
        }
        return;
      }
      // A reader far ahead of the hashing waits for it, unpacking the hunks
      // it waits on meanwhile, so memory stays bounded and no core idles.
      std::uint64_t hole = 0;
      if (source < NextHash || MayClaim(source)) Unpack(source, hold);
      else if (LowestMissing(hole) && MayClaim(hole)) Unpack(hole, hold);
      else Changed.wait(hold);
    }
  }

  void Finish() {
    {
      // Hunks the reader never asked for (none, for a disc read to its end)
      // are hashed now.
      std::lock_guard<std::mutex> hold(Lock);
      Taken = Chd.Hunks;
    }
    Changed.notify_all();
    std::vector<std::thread> fillers;
    for (unsigned t = 0; t < Threads; ++t) fillers.emplace_back([this] { Fill(); });
    for (std::thread& t : fillers) t.join();
    std::unique_lock<std::mutex> hold(Lock);
    Changed.wait(hold, [&] { return Done; });
    if (Failure) std::rethrow_exception(Failure);
    std::uint8_t digest[SHA1_DIGEST_SIZE];
    sha1_digest(&Sha, sizeof digest, digest);
    // chdman leaves the digest zero in an image it does not compress; then
    // there is nothing to check the hunks against.
    const bool recorded = std::any_of(Chd.RawSha1, Chd.RawSha1 + 20, [](std::uint8_t b) { return b != 0; });
    if (recorded && std::memcmp(digest, Chd.RawSha1, sizeof digest) != 0)
      throw rtl::EToolError("its data does not match the SHA-1 its header gives");
  }

private:
  struct TSlot {
    std::vector<std::uint8_t> Bytes;
    bool Ready = false;
    std::exception_ptr Error;
    unsigned Users = 0;
  };

  // Unpacks the hunks no reader has claimed, lowest first, as the store
  // has room, until every one is in or the read has failed or stopped.
  void Fill() {
    std::unique_lock<std::mutex> hold(Lock);
    std::uint64_t hole = 0;
    while (!Done && !Stop && !Failure && LowestMissing(hole)) {
      if (MayClaim(hole)) Unpack(hole, hold);
      else Changed.wait(hold);
    }
  }

  std::uint64_t SourceOf(std::uint64_t hunk) const {
    const TChdImage::TMapEntry& e = Chd.Map[static_cast<std::size_t>(hunk)];
    return e.Type == SelfRef ? e.Offset : hunk;
  }

  // The first hunk from the hashing on that holds its own bytes and that no
  // one has claimed. Under the lock.
  bool LowestMissing(std::uint64_t& hole) {
    FillFrom = std::max(FillFrom, NextHash);
    for (; FillFrom < Chd.Hunks; ++FillFrom)
      if (SourceOf(FillFrom) == FillFrom && Slots.find(FillFrom) == Slots.end()) {
        hole = FillFrom;
        return true;
      }
    return false;
  }

  // Whether a hunk not yet hashed may take a slot: while few wait, or where
  // the hashing needs it next (a few past the budget, never a deadlock).
  bool MayClaim(std::uint64_t source) const { return Waiting < MaxWaiting || source < NextHash + Threads; }

  // Claims `source`'s slot and fills it, the lock let go meanwhile.
  void Unpack(std::uint64_t source, std::unique_lock<std::mutex>& hold) {
    TSlot& slot = Slots[source];
    if (!Spare.empty()) {
      slot.Bytes.swap(Spare.back());
      Spare.pop_back();
    }
    const bool hashed = source < NextHash;  // an earlier hunk asked for again
    if (hashed) Kept.push_back(source);
    else ++Waiting;
    hold.unlock();
    try {
      slot.Bytes.resize(Chd.HunkSize);
      Chd.ReadHunk(source, slot.Bytes.data());
    } catch (...) {
      slot.Error = std::current_exception();
    }
    hold.lock();
    slot.Ready = true;
    Evict();
    Changed.notify_all();
  }

  // Hashes the hunks in order as they come in; stops at the first bad one.
  void Hash() {
    std::unique_lock<std::mutex> hold(Lock);
    while (NextHash < Chd.Hunks && !Stop) {
      const std::uint64_t source = SourceOf(NextHash);
      const auto it = Slots.find(source);
      if (it == Slots.end()) {
        if (source != NextHash) Unpack(source, hold);  // a copy whose source was let go
        else Changed.wait(hold);
        continue;
      }
      TSlot& slot = it->second;
      if (!slot.Ready) {
        Changed.wait(hold);
        continue;
      }
      if (slot.Error) {
        Failure = slot.Error;
        break;
      }
      // Hashed, a hunk may be let go: not before the reader in order has it.
      if (InOrder && NextHash >= Taken) {
        Changed.wait(hold);
        continue;
      }
      ++slot.Users;
      hold.unlock();
      const std::uint64_t at = NextHash * Chd.HunkSize;
      sha1_update(&Sha, static_cast<std::size_t>(std::min<std::uint64_t>(Chd.HunkSize, Chd.LogicalBytes - at)),
                  slot.Bytes.data());
      hold.lock();
      --slot.Users;
      if (source == NextHash) {
        --Waiting;
        Kept.push_back(source);
      }
      ++NextHash;
      Evict();
      Changed.notify_all();
    }
    Done = true;
    Changed.notify_all();
  }

  // Lets go of the oldest hashed hunks past what is kept; the sources of
  // copies stay, up to a quarter of it, as copies come late and often.
  void Evict() {
    for (std::size_t n = Kept.size(); Kept.size() + Pinned > MaxKept && n > 0; --n) {
      const std::uint64_t source = Kept.front();
      Kept.pop_front();
      const auto it = Slots.find(source);
      if (it == Slots.end()) continue;
      if (it->second.Users > 0 || !it->second.Ready) {
        Kept.push_back(source);
        continue;
      }
      if (Copied[static_cast<std::size_t>(source)] && Pinned < MaxKept / 4) {
        ++Pinned;
        continue;
      }
      Spare.push_back(std::move(it->second.Bytes));
      Slots.erase(it);
    }
  }

  const TChdImage& Chd;
  const unsigned Threads;
  const bool InOrder;
  const std::size_t MaxWaiting, MaxKept;
  std::vector<bool> Copied;  // the source of some copy
  std::mutex Lock;
  std::condition_variable Changed;
  std::map<std::uint64_t, TSlot> Slots;  // nodes stay put: bytes are read with the lock let go
  std::deque<std::uint64_t> Kept;        // hashed, oldest first
  // The bytes of slots let go, for the next: allocated once, a store's
  // worth, rather than spread over every thread's heap.
  std::vector<std::vector<std::uint8_t>> Spare;
  std::size_t Waiting = 0;               // slots not yet hashed
  std::size_t Pinned = 0;
  std::uint64_t NextHash = 0, FillFrom = 0;
  std::uint64_t Taken = 0;  // InOrder: the hunks the reader has had, all below this
  sha1_ctx Sha;
  std::exception_ptr Failure;  // the first bad hunk, in order
  bool Stop = false, Done = false;
  std::thread Hasher;  // last: started once the rest is set
  std::vector<std::thread> Fillers;
};

TChdWholeRead::TChdWholeRead(const TChdImage& chd, unsigned threads, std::size_t storeBytes, TChdReaders readers)
    : Chd(chd), Store(std::make_unique<THunkShare>(chd, threads, storeBytes, readers == TChdReaders::OneInOrder)) {
  Chd.Share.store(Store.get());
}

TChdWholeRead::~TChdWholeRead() { Chd.Share.store(nullptr); }

void TChdWholeRead::Finish() { Store->Finish(); }

const std::uint8_t* TChdImage::CachedHunk(std::uint64_t index) const {
  for (unsigned i = 0; i < CachedHunks; ++i)
    if (Cache.Image[i] == Serial && Cache.Hunk[i] == index) return Cache.Bytes[i].data();
  const unsigned slot = Cache.Next;
  Cache.Next = (Cache.Next + 1) % CachedHunks;
  Cache.Image[slot] = 0;
  Cache.Bytes[slot].resize(HunkSize);
  if (THunkShare* share = Share.load()) share->Get(index, Cache.Bytes[slot].data());
  else ReadHunk(index, Cache.Bytes[slot].data());
  Cache.Image[slot] = Serial;
  Cache.Hunk[slot] = index;
  return Cache.Bytes[slot].data();
}

std::size_t TChdImage::ReadAt(std::uint64_t offset, std::uint8_t* into, std::size_t count) const {
  const std::uint64_t size = Size();
  if (offset >= size) return 0;
  count = static_cast<std::size_t>(std::min<std::uint64_t>(count, size - offset));
  const std::uint64_t perHunk = HunkSize / ChdFrameSize;
  std::size_t done = 0;
  auto track = TrackList.begin();
  while (done < count) {
    const std::uint64_t at = offset + done;
    const auto sector = static_cast<std::uint32_t>(at / SectorBytes);
    const std::size_t within = static_cast<std::size_t>(at % SectorBytes);
    // A cooked track keeps its 2,048 bytes at the start of each frame.
    while (track + 1 != TrackList.end() && (track + 1)->FirstSector <= sector) ++track;
    while (track->FirstSector > sector) --track;
    const std::uint64_t frame = track->FirstFrame + (sector - track->FirstSector);
    const std::uint8_t* hunk = CachedHunk(frame / perHunk);
    const std::uint8_t* bytes = hunk + (frame % perHunk) * ChdFrameSize;
    const std::size_t take = std::min(SectorBytes - within, count - done);
    if (track->Kind == TChdTrackKind::Audio) {
      // The CHD keeps samples big-endian; the .bin, little-endian.
      for (std::size_t i = 0; i < take; ++i) into[done + i] = bytes[(within + i) ^ 1];
    } else {
      std::memcpy(into + done, bytes + within, take);
    }
    done += take;
  }
  return done;
}

void TChdImage::CheckWhole(unsigned threads) const { TChdWholeRead(*this, threads).Finish(); }

std::string TChdImage::CueSheet(const std::string& binName) const {
  std::string cue = "FILE \"" + binName + "\" BINARY\n";
  const auto msf = [](std::uint32_t sector) {
    char text[16];
    std::snprintf(text, sizeof text, "%02u:%02u:%02u", sector / 75 / 60, sector / 75 % 60, sector % 75);
    return std::string(text);
  };
  for (const TChdTrack& t : TrackList) {
    char line[64];
    static const char* const kinds[] = {"MODE1/2352", "MODE2/2352", "AUDIO", "MODE1/2048", "MODE2/2048"};
    std::snprintf(line, sizeof line, "  TRACK %02u %s\n", t.Number, kinds[static_cast<int>(t.Kind)]);
    cue += line;
    std::uint32_t start = t.FirstSector;
    if (t.Pregap > 0 && t.PregapStored) {
      cue += "    INDEX 00 " + msf(start) + "\n";
      start += t.Pregap;
    } else if (t.Pregap > 0) {
      cue += "    PREGAP " + msf(t.Pregap) + "\n";
    }
    cue += "    INDEX 01 " + msf(start) + "\n";
    if (t.Postgap > 0) cue += "    POSTGAP " + msf(t.Postgap) + "\n";
  }
  return cue;
}

TPatchReport WriteExtractedImage(const TChdImage& chd, const TPatch& patch, const std::string& binPath,
                                 const std::function<void(const std::string&)>& check, unsigned threads) {
  TPatchReport report;
  std::vector<TPatchPiece> pieces = patch.Pieces;
  std::sort(pieces.begin(), pieces.end(), [](const TPatchPiece& a, const TPatchPiece& b) { return a.FileOffset < b.FileOffset; });
  for (const TPatchPiece& p : pieces)
    if (p.FileOffset > chd.Size() || chd.Size() - p.FileOffset < p.Size())
      throw rtl::EToolError("a piece to write lies past the end of the disc");
  std::uint64_t at = 0, touchedFirst = UINT64_MAX;
  constexpr std::size_t BlockSectors = 448;  // about 1 MB
  const std::size_t size = chd.SectorSize();
  TChdWholeRead whole(chd, threads, MaxChdWholeReadBytes, TChdReaders::OneInOrder);
  // The CHD's faults name the CHD; the output's, the output.
  const auto fromChd = [&](const auto& read) {
    try {
      return read();
    } catch (const rtl::EToolError& e) {
      if (!e.Path().empty()) throw;
      throw rtl::EToolError(chd.Path(), e.what());
    }
  };
  rtl::WriteFileInBlocks(
      binPath, BlockSectors * size,
      [&](std::uint8_t* buffer, std::size_t capacity) {
        const std::size_t n = fromChd([&] { return chd.ReadAt(at, buffer, capacity); });
        const std::uint64_t end = at + n;
        std::uint64_t firstSector = UINT64_MAX, lastSector = 0;
        for (const TPatchPiece& p : pieces) {
          const std::uint64_t a = std::max(at, p.FileOffset), b = std::min(end, p.FileOffset + p.Size());
          if (a >= b) continue;
          for (std::uint64_t i = a; i < b; ++i) {
            std::uint8_t& byte = buffer[i - at];
            const std::uint8_t fresh = p.Data()[static_cast<std::size_t>(i - p.FileOffset)];
            if (byte != fresh) report.BytesWritten++;
            byte = fresh;
          }
          firstSector = std::min(firstSector, a / size);
          lastSector = std::max(lastSector, (b - 1) / size);
        }
        for (std::uint64_t s = firstSector; firstSector != UINT64_MAX && s <= lastSector; ++s) {
          ++report.SectorsTouched;
          touchedFirst = std::min(touchedFirst, s);
          if (size != RawSectorSize) continue;  // 2,048-byte sectors carry no codes
          std::uint8_t* sector = buffer + (s * size - at);
          if (SectorKindOf(sector) != TSectorKind::Uncoded) ++report.SectorsRecoded;
          WriteSectorCodes(sector);
        }
        at = end;
        return n;
      },
      [&](const std::string& temporary) {
        fromChd([&] {
          whole.Finish();
          return 0;
        });
        if (check) check(temporary);
      });
  report.FirstSector = touchedFirst == UINT64_MAX ? 0 : touchedFirst;
  return report;
}

}  // namespace disc
