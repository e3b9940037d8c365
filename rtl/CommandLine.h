// The program's command-line arguments, taken once at start-up before any
// toolkit sees them.
#pragma once

#include <string>

namespace rtl {

void SetCommandLine(int argc, char** argv);
int ParamCount();                 // arguments after the program name
std::string ParamStr(int index);  // 0 = program, 1..ParamCount() = arguments; empty beyond

}  // namespace rtl
