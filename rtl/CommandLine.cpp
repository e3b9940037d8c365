#include "rtl/CommandLine.h"

#include <vector>

namespace rtl {

static std::vector<std::string> Args;

void SetCommandLine(int argc, char** argv) { Args.assign(argv, argv + argc); }

int ParamCount() { return Args.empty() ? 0 : static_cast<int>(Args.size()) - 1; }

std::string ParamStr(int index) {
  if (index < 0 || index >= static_cast<int>(Args.size())) return {};
  return Args[static_cast<std::size_t>(index)];
}

}  // namespace rtl
