// Splitting paths held as bytes in the ANSI code page. The trail byte of a
// double-byte character is never taken for a separator or a dot.
#pragma once

#include <string>

// Everything after the last "/", "\" or ":", at most 255 bytes.
std::string ExtractFileName(const std::string& path);
// Everything up to and including the last "/", "\" or ":"; empty when there is none.
std::string ExtractFilePath(const std::string& path);
// Replaces the text from the last "." of the file-name part with `ext`, or
// appends `ext` when that part has no ".".
std::string ChangeFileExt(const std::string& path, const std::string& ext);
