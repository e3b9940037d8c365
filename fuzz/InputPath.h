// The one file a fuzzing process hands its inputs to the readers through,
// for readers that take a path: in memory where the system has a RAM disk,
// removed when the process ends.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>

namespace fuzzing {

class TInputPath {
public:
  TInputPath(const std::string& name, const std::string& extension) {
    const char* folder = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    Path = std::string(folder) + "/" + name + "." + std::to_string(getpid()) + extension;
  }
  ~TInputPath() { std::remove(Path.c_str()); }
  std::string Path;
};

}  // namespace fuzzing
