// Words the tools put into their messages.
#pragma once

#include <cstdint>
#include <string>

namespace rtl {

// "1 file", "2 files": a count with its noun.
inline std::string CountOf(std::uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace rtl
