// The project's version, as its build gives it (CMake's project version),
// for every program's --version.
#pragma once

namespace rtl {

const char* ProgramVersion();

}  // namespace rtl
