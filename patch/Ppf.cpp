#include "patch/Ppf.h"

#include <algorithm>

#include <cstring>

#include "rtl/Endian.h"

namespace patch {

using rtl::EToolError;

namespace {

constexpr char BeginFileId[] = "@BEGIN_FILE_ID.DIZ";
constexpr char EndFileId[] = "@END_FILE_ID.DIZ";
constexpr std::size_t BeginFileIdBytes = sizeof BeginFileId - 1, EndFileIdBytes = sizeof EndFileId - 1;
// What the PPF tools allow a FILE_ID.DIZ; a larger length is not one.
constexpr std::size_t MaxFileIdBytes = 3072;

std::string Trimmed(const std::uint8_t* bytes, std::size_t count) {
  std::string text(reinterpret_cast<const char*>(bytes), count);
  const std::size_t nul = text.find('\0');
  if (nul != std::string::npos) text.resize(nul);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\r' || text.back() == '\n')) text.pop_back();
  return text;
}

// Where the records end: before a FILE_ID.DIZ at the file's end, which
// PPF 2.0 closes with a 4-byte length and 3.0 with a 2-byte one.
std::size_t RecordsEnd(rtl::TByteView file, std::size_t recordsBegin, int version, std::string& fileId) {
  if (version < 2) return file.Size;
  const std::size_t lengthBytes = version == 2 ? 4 : 2;
  if (file.Size < recordsBegin + BeginFileIdBytes + EndFileIdBytes + lengthBytes) return file.Size;
  const std::uint8_t* end = file.Data + file.Size - lengthBytes - EndFileIdBytes;
  if (std::memcmp(end, EndFileId, EndFileIdBytes) != 0) return file.Size;
  const std::size_t length = lengthBytes == 4 ? rtl::LoadLong(end + EndFileIdBytes) : rtl::LoadWord(end + EndFileIdBytes);
  const std::size_t room = static_cast<std::size_t>(end - file.Data) - recordsBegin;
  if (length > MaxFileIdBytes || length + BeginFileIdBytes > room)
    throw EToolError("the FILE_ID.DIZ at its end claims " + std::to_string(length) + " bytes, more than it holds");
  const std::uint8_t* begin = end - length - BeginFileIdBytes;
  if (std::memcmp(begin, BeginFileId, BeginFileIdBytes) != 0)
    throw EToolError("the FILE_ID.DIZ at its end has no beginning where its length says");
  fileId = Trimmed(begin + BeginFileIdBytes, length);
  return static_cast<std::size_t>(begin - file.Data);
}

void PutQuad(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

bool LooksLikePpf(rtl::TByteView bytes) {
  return bytes.Size >= 5 && std::memcmp(bytes.Data, "PPF", 3) == 0 && bytes.Data[3] >= '1' && bytes.Data[3] <= '3' &&
         bytes.Data[4] == '0';
}

TPpf ReadPpf(rtl::TByteView file) {
  if (!LooksLikePpf(file)) throw EToolError("not a PPF file");
  TPpf ppf;
  ppf.Version = file.Data[3] - '0';
  // The header: magic, encoding, description, then what each version adds.
  const std::size_t headerBytes[] = {0, 56, 60 + PpfBlockBytes, 60};
  if (file.Size < headerBytes[ppf.Version])
    throw EToolError("a PPF " + std::to_string(ppf.Version) + ".0 header takes " +
                     std::to_string(headerBytes[ppf.Version]) + " bytes; the file holds " + std::to_string(file.Size));
  if (file.Data[5] != ppf.Version - 1)
    throw EToolError("the header says PPF " + std::to_string(ppf.Version) + ".0 but its encoding byte is " +
                     std::to_string(file.Data[5]));
  ppf.Description = Trimmed(file.Data + 6, PpfDescriptionBytes);
  std::size_t at = 56;
  if (ppf.Version == 2) {
    ppf.ImageSize = rtl::LoadLong(file.Data + 56);
    ppf.BlockCheck = true;
    at = 60;
  } else if (ppf.Version == 3) {
    const std::uint8_t type = file.Data[56], check = file.Data[57], undo = file.Data[58];
    if (type > 1) throw EToolError("the header names image type " + std::to_string(type) + "; PPF 3.0 knows 0 and 1");
    if (check > 1 || undo > 1) throw EToolError("the header's block check and undo flags are neither 0 nor 1");
    ppf.BlockOffset = type == 1 ? PpfGiBlockOffset : PpfBlockOffset;
    ppf.BlockCheck = check == 1;
    ppf.Undo = undo == 1;
    at = 60;
  }
  if (ppf.BlockCheck) {
    if (file.Size - at < PpfBlockBytes) throw EToolError("the header promises a block check but the file ends first");
    ppf.Block.assign(file.Data + at, file.Data + at + PpfBlockBytes);
    at += PpfBlockBytes;
  }
  const std::size_t end = RecordsEnd(file, at, ppf.Version, ppf.FileId);

  const std::size_t offsetBytes = ppf.Version == 3 ? 8 : 4;
  // A patch of textures is tens of thousands of short records, and growing
  // the list moved them all again and again. No record kept is shorter than
  // its offset, length and a byte; the room is only claimed, and touched as
  // it fills, up to a million records before it grows again.
  ppf.Records.reserve(std::min<std::size_t>((end - at) / (offsetBytes + 2), std::size_t{1} << 20));
  while (at < end) {
    const std::size_t recordAt = at;
    const auto cut = [&] {
      return EToolError("the record at byte " + std::to_string(recordAt) + " of the patch runs past its end");
    };
    if (end - at < offsetBytes + 1) throw cut();
    TPpfRecord record;
    record.Offset = offsetBytes == 8 ? rtl::LoadLong(file.Data + at) | std::uint64_t{rtl::LoadLong(file.Data + at + 4)} << 32
                                     : rtl::LoadLong(file.Data + at);
    at += offsetBytes;
    std::size_t length = file.Data[at++];
    if (length == 0 && ppf.Version == 1) {
      // PPF 1.0's run: a byte and how many times it repeats.
      if (end - at < 2) throw cut();
      const std::size_t count = file.Data[at + 1];
      if (count > 0) {
        auto& run = ppf.Runs.emplace_back(new std::uint8_t[count]);
        std::memset(run.get(), file.Data[at], count);
        record.Bytes = {run.get(), count};
      }
      at += 2;
    } else {
      const std::size_t take = ppf.Undo ? 2 * length : length;
      if (end - at < take) throw cut();
      record.Bytes = {file.Data + at, length};
      if (ppf.Undo) record.Old = {file.Data + at + length, length};
      at += take;
    }
    if (record.Offset > UINT64_MAX - record.Bytes.size())
      throw EToolError("the record at byte " + std::to_string(recordAt) + " names an offset past any file");
    if (!record.Bytes.empty()) ppf.Records.push_back(record);
  }
  return ppf;
}

std::vector<std::uint8_t> EncodePpf3(const std::string& description, const std::vector<std::uint8_t>& block,
                                     const std::vector<TRegion>& regions) {
  std::vector<std::uint8_t> out = {'P', 'P', 'F', '3', '0', 2};
  std::string text = description.substr(0, PpfDescriptionBytes);
  text.resize(PpfDescriptionBytes, ' ');
  out.insert(out.end(), text.begin(), text.end());
  out.push_back(0);  // a BIN image
  out.push_back(block.empty() ? 0 : 1);
  out.push_back(1);  // undo data
  out.push_back(0);
  out.insert(out.end(), block.begin(), block.end());
  // A record costs 9 bytes before its data; a shorter gap of equal bytes
  // between two runs is cheaper written as part of one.
  for (const TRegion& region : regions) {
    if (region.Old.size() < region.New.size())
      throw EToolError("PPF keeps the image's size, and this change makes it larger");
    for (const auto& [begin, end] : DifferingRuns(region, 5)) {
      for (std::size_t at = begin; at < end; at += PpfRecordMax) {
        const std::size_t length = std::min(PpfRecordMax, end - at);
        PutQuad(out, region.Offset + at);
        out.push_back(static_cast<std::uint8_t>(length));
        out.insert(out.end(), region.New.begin() + at, region.New.begin() + at + length);
        out.insert(out.end(), region.Old.begin() + at, region.Old.begin() + at + length);
      }
    }
  }
  return out;
}

}  // namespace patch
