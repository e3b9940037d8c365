// Cue sheets: the track files a .cue names.
#pragma once

#include <string>
#include <vector>

#include "rtl/ToolFiles.h"

namespace disc {

constexpr std::size_t MaxCueSheetSize = 64 * 1024;

// The files a cue sheet names, or nothing when the text is not one: small,
// text only, with FILE and TRACK lines.
bool ReadCueSheet(const rtl::TInputFile& file, std::vector<std::string>& names);

}  // namespace disc
