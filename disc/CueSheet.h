// Cue sheets: the track files a .cue names, and where they lie.
#pragma once

#include <string>
#include <vector>

#include "rtl/ToolFiles.h"

namespace disc {

constexpr std::size_t MaxCueSheetSize = 64 * 1024;

// The files a cue sheet names, or nothing when the text is not one: small,
// text only, with FILE and TRACK lines.
bool ReadCueSheet(const rtl::TInputFile& file, std::vector<std::string>& names);

// How a FILE line's name was found. Cue sheets made on Windows write
// `cdimage\game.iso`; copies change the case of names or lose the folder
// the image was in. Emulators look in this order, and so do we.
enum class TTrackLookup {
  AsWritten,
  Slashes,    // with '\' taken as '/'
  CaseBlind,  // each part matched whatever its case, in the cue sheet's folder
  BareName,   // the file name alone, in the cue sheet's folder
};

struct TTrackFile {
  std::string Path;  // to open: `folder` + the name found, or an absolute name
  TTrackLookup Lookup = TTrackLookup::AsWritten;
};

// Where the file `name` of a cue sheet in `folder` ("" or ending in '/')
// lies: the first of the four ways that finds something there. False when
// none does.
bool FindTrackFile(const std::string& folder, const std::string& name, TTrackFile& found);

// What a user is told when a track was not found as written:
// `cdimage\game.iso: read as cdimage/game.iso, with "\" taken as "/"`.
std::string TrackLookupNote(const std::string& folder, const std::string& name, const TTrackFile& found);

}  // namespace disc
