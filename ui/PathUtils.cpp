#include "ui/PathUtils.h"

#include "rtl/CodePage.h"

namespace {

constexpr std::size_t MaxFileNameBytes = 255;
constexpr std::size_t None = std::string::npos;

bool IsSeparator(char c) { return c == '/' || c == '\\' || c == ':'; }

// Positions of the last separator and of the last "." after it, found
// scanning from the left so that trail bytes are skipped.
struct TMarks {
  std::size_t Separator = None;
  std::size_t Dot = None;
};

TMarks Scan(const std::string& path) {
  TMarks marks;
  for (std::size_t i = 0; i < path.size(); ++i) {
    char c = path[i];
    if (rtl::IsLeadByte(static_cast<unsigned char>(c))) {
      ++i;
    } else if (IsSeparator(c)) {
      marks.Separator = i;
      marks.Dot = None;
    } else if (c == '.') {
      marks.Dot = i;
    }
  }
  return marks;
}

// Cuts `name` to `limit` bytes without leaving half a character behind.
std::string Truncate(const std::string& name, std::size_t limit) {
  if (name.size() <= limit) return name;
  std::size_t end = 0;
  for (std::size_t i = 0; i < name.size();) {
    auto c = static_cast<unsigned char>(name[i]);
    std::size_t length = 1;
    if (rtl::IsLeadByte(c))
      length = 2;
    else if (rtl::AnsiCodePage() == rtl::CP_UTF8)
      length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (i + length > limit) break;
    i += length;
    end = i;
  }
  return name.substr(0, end);
}

}  // namespace

std::string ExtractFileName(const std::string& path) {
  TMarks marks = Scan(path);
  std::size_t start = marks.Separator == None ? 0 : marks.Separator + 1;
  return Truncate(path.substr(start), MaxFileNameBytes);
}

std::string ExtractFilePath(const std::string& path) {
  TMarks marks = Scan(path);
  return marks.Separator == None ? std::string() : path.substr(0, marks.Separator + 1);
}

std::string ChangeFileExt(const std::string& path, const std::string& ext) {
  TMarks marks = Scan(path);
  return (marks.Dot == None ? path : path.substr(0, marks.Dot)) + ext;
}
