#include "disc/CueSheet.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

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

namespace {

bool Exists(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
}

bool IsFolder(const std::string& path) {
  struct stat info;
  return ::stat(path.empty() ? "." : path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool SameBlind(const std::string& a, const std::string& b) {
  auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

// The entries of `folder` named `part` whatever its case, the one of its
// exact case first, the others in byte order so the choice never depends
// on the order the file system lists them in.
std::vector<std::string> MatchesBlind(const std::string& folder, const std::string& part) {
  std::vector<std::string> matches;
  DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
  if (!dir) return matches;
  while (const dirent* entry = ::readdir(dir))
    if (SameBlind(entry->d_name, part)) matches.push_back(entry->d_name);
  ::closedir(dir);
  std::sort(matches.begin(), matches.end(), [&](const std::string& a, const std::string& b) {
    return (a == part) != (b == part) ? a == part : a < b;
  });
  return matches;
}

// Walks `parts` from `folder` on, each matched whatever its case; the
// first path that leads to a file.
bool FindBlind(const std::string& folder, const std::vector<std::string>& parts, std::size_t at, std::string& path) {
  if (at == parts.size()) {
    if (!Exists(folder)) return false;
    path = folder;
    return true;
  }
  const bool last = at + 1 == parts.size();
  if (parts[at] == "..") return !last && FindBlind(folder + "../", parts, at + 1, path);
  for (const std::string& match : MatchesBlind(folder, parts[at])) {
    const std::string next = folder + match;
    if (last ? FindBlind(next, parts, at + 1, path)
             : IsFolder(next) && FindBlind(next + "/", parts, at + 1, path))
      return true;
  }
  return false;
}

std::string WithSlashes(std::string name) {
  std::replace(name.begin(), name.end(), '\\', '/');
  return name;
}

}  // namespace

bool FindTrackFile(const std::string& folder, const std::string& name, TTrackFile& found) {
  auto inFolder = [&](const std::string& n) { return !n.empty() && n[0] == '/' ? n : folder + n; };
  if (Exists(inFolder(name))) {
    found = {inFolder(name), TTrackLookup::AsWritten};
    return true;
  }
  const std::string slashed = WithSlashes(name);
  if (slashed != name && Exists(inFolder(slashed))) {
    found = {inFolder(slashed), TTrackLookup::Slashes};
    return true;
  }
  std::vector<std::string> parts;
  for (std::size_t at = 0; at <= slashed.size();) {
    std::size_t end = slashed.find('/', at);
    if (end == std::string::npos) end = slashed.size();
    const std::string part = slashed.substr(at, end - at);
    if (!part.empty() && part != ".") parts.push_back(part);
    at = end + 1;
  }
  std::string path;
  const std::string start = !slashed.empty() && slashed[0] == '/' ? "/" : folder;
  if (!parts.empty() && FindBlind(start, parts, 0, path)) {
    found = {path, TTrackLookup::CaseBlind};
    return true;
  }
  const std::string bare = slashed.substr(slashed.find_last_of('/') + 1);
  if (!bare.empty() && Exists(folder + bare)) {
    found = {folder + bare, TTrackLookup::BareName};
    return true;
  }
  return false;
}

std::string TrackLookupNote(const std::string& folder, const std::string& name, const TTrackFile& found) {
  const bool inside = !folder.empty() && found.Path.compare(0, folder.size(), folder) == 0;
  const std::string shown = inside ? found.Path.substr(folder.size()) : found.Path;
  static const char* const how[] = {"", ", with \"\\\" taken as \"/\"", ", its names matched whatever their case",
                                    ", the bare file name beside the cue sheet"};
  return name + ": not found as written; read " + shown + how[static_cast<int>(found.Lookup)];
}

}  // namespace disc
