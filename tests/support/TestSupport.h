// Helpers shared by the rtl, decode and tool tests.
#pragma once

#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "rtl/Endian.h"

namespace testutil {

// Base of every table row: the name the case is listed under. Printing a row
// prints only its name, so CTest's test names are the same on every run
// (raw bytes of a row would include pointers and padding).
struct TNamedCase {
  const char* Name;
};
inline std::ostream& operator<<(std::ostream& os, const TNamedCase& c) { return os << c.Name; }

// Names the cases of a parameterised suite after their Name field.
struct TCaseName {
  template <class Info>
  std::string operator()(const Info& info) const { return info.param.Name; }
};

// A private folder for one test's files, removed with everything in it when
// the test ends.
class TTempFolder {
public:
  // In `parent`, or the system's temporary folder.
  explicit TTempFolder(const std::string& parent = "") {
    const std::filesystem::path in = parent.empty() ? std::filesystem::temp_directory_path() : std::filesystem::path(parent);
    std::string pattern = (in / "morvik-test-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    Root = pattern;
  }
  ~TTempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(Root, ec);
  }
  TTempFolder(const TTempFolder&) = delete;
  TTempFolder& operator=(const TTempFolder&) = delete;

  std::string Path(const std::string& name = "") const { return name.empty() ? Root : Root + "/" + name; }

  std::string Write(const std::string& name, const std::vector<std::uint8_t>& bytes) const {
    std::string path = Path(name);
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    file.close();
    if (!file) throw std::runtime_error("cannot write " + path);
    return path;
  }

  // Names of the entries in the folder, sorted.
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(Root)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

private:
  std::string Root;
};

// 16-bit words as the little-endian bytes a TIM file holds them in.
inline std::vector<std::uint8_t> WordBytes(const std::vector<std::uint16_t>& words) {
  std::vector<std::uint8_t> out(words.size() * 2);
  std::uint8_t* p = out.data();
  for (std::uint16_t w : words) rtl::StoreWord(p, w), p += 2;
  return out;
}
inline std::vector<std::uint8_t> WordBytes(std::initializer_list<std::uint16_t> words) {
  return WordBytes(std::vector<std::uint16_t>(words));
}

// R, G, B, A pixels as R | G << 8 | B << 16 | A << 24, one a pixel.
inline std::vector<std::uint32_t> RgbaLongs(const std::vector<std::uint8_t>& rgba) {
  std::vector<std::uint32_t> out;
  for (std::size_t i = 0; i + 4 <= rgba.size(); i += 4) out.push_back(rtl::LoadLong(&rgba[i]));
  return out;
}

// While it lives, no file of this process grows past `bytes`: a write that
// would is cut short, as on a full disk.
class TFileSizeLimit {
public:
  explicit TFileSizeLimit(rlim_t bytes) {
    std::signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &Old);
    rlimit small = Old;
    small.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &small);
  }
  ~TFileSizeLimit() { setrlimit(RLIMIT_FSIZE, &Old); }
  TFileSizeLimit(const TFileSizeLimit&) = delete;
  TFileSizeLimit& operator=(const TFileSizeLimit&) = delete;

private:
  rlimit Old{};
};

inline std::vector<std::uint8_t> ReadAll(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

}  // namespace testutil
