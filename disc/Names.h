// Names read from a disc, made safe to show and to write files under.
#pragma once

#include <string>

namespace disc {

// A name as it can be shown: printable ASCII as it is, other bytes as \xNN.
std::string Printable(const std::string& raw);

// One name from a disc's directory, made safe as a file name: the version
// (";1") and a bare trailing dot dropped, bytes outside printable ASCII and
// slashes made '_', ".", ".." and the empty name made '_', long names cut.
// `changed` tells whether more than the version and dot went.
std::string CleanDiscName(const std::string& raw, bool& changed);

// Whether a name stays inside any folder it is written under: relative,
// and no part of it empty, "." or "..". Every stream name is.
bool StaysInside(const std::string& name);

}  // namespace disc
