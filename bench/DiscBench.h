// What the benchmarks that write into a 700 MB disc image share: noise to
// fill its large files, and the time a run spent in fsync.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

namespace bench {

// `size` bytes that no compressor or search shortens.
inline void WriteNoise(const std::string& path, std::uint64_t size, std::uint64_t seed) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<std::uint8_t> chunk(1 << 20);
  std::uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
  for (std::uint64_t written = 0; written < size; written += chunk.size()) {
    for (std::size_t i = 0; i < chunk.size(); i += 8) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      std::memcpy(&chunk[i], &state, 8);
    }
    out.write(reinterpret_cast<const char*>(chunk.data()),
              static_cast<std::streamsize>(std::min<std::uint64_t>(chunk.size(), size - written)));
  }
  if (!out) throw std::runtime_error("cannot write " + path);
}

// Seconds spent in fsync, from strace -T's lines ("fsync(3) = 0 <0.001234>").
inline double FsyncSeconds(const std::string& log) {
  std::ifstream in(log);
  const std::regex spent("<([0-9.]+)>\\s*$");
  double total = 0;
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (line.find("fsync(") != std::string::npos && std::regex_search(line, m, spent)) total += std::stod(m[1]);
  }
  return total;
}

}  // namespace bench
