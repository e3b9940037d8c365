#include "disc/CueSheet.h"

namespace disc {

bool ReadCueSheet(const rtl::TInputFile& file, std::vector<std::string>& names) {
  if (file.Size() == 0 || file.Size() > MaxCueSheetSize) return false;
  std::string text(static_cast<std::size_t>(file.Size()), '\0');
  text.resize(file.ReadAt(0, reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
  bool track = false;
  for (unsigned char c : text)
    if (c < 0x20 && c != '\n' && c != '\r' && c != '\t') return false;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    std::size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos) continue;
    line = line.substr(first);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
    if (line.compare(0, 6, "TRACK ") == 0) track = true;
    if (line.compare(0, 5, "FILE ") != 0) continue;
    std::string rest = line.substr(5);
    std::string name;
    if (!rest.empty() && rest[0] == '"') {
      std::size_t close = rest.find('"', 1);
      if (close == std::string::npos) return false;
      name = rest.substr(1, close - 1);
    } else {
      name = rest.substr(0, rest.find(' '));
    }
    if (name.empty()) return false;
    names.push_back(name);
  }
  return track && !names.empty();
}


}  // namespace disc
