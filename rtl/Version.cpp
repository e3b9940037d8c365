#include "rtl/Version.h"

namespace rtl {

const char* ProgramVersion() { return MORVIK_VERSION; }

}  // namespace rtl
