/*
 * Turns raw name bytes into text for display or into a single file name, and tests whole relative
 * paths; different raw names can clean to the same result.
 */
#include "disc/Names.h"

#include <cstdio>

namespace disc {

// A name as it can be shown: printable ASCII as it is, other bytes as \xNN.
std::string Printable(const std::string& raw) {
  std::string out;
  for (unsigned char c : raw) {
    // The backslash is escaped too, as \x5c, so one in the result can only begin an escape.
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\x%02x", c);
      out += esc;
    }
  }
  return out;
}

bool StaysInside(const std::string& name) {
  if (name.empty() || name[0] == '/') return false;
  // With <=, the empty part after a trailing slash is seen: "a/" gives "a", then "" at 2, and is
  // refused.
  for (std::size_t start = 0; start <= name.size();) {
    std::size_t slash = name.find('/', start);
    if (slash == std::string::npos) slash = name.size();
    const std::string part = name.substr(start, slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = slash + 1;
  }
  return true;
}

std::string CleanDiscName(const std::string& raw, bool& changed) {
  std::string name = raw.substr(0, raw.find(';'));
  // Runs after the version is cut, so "README.;1" becomes "README"; names of dots alone stay whole
  // for the test below.
  if (name.size() > 1 && name.back() == '.' && name.find_first_not_of('.') != std::string::npos) name.pop_back();
  changed = false;
  for (char& c : name) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x7f || c == '/' || c == '\\') {
      c = '_';
      changed = true;
    }
  }
  if (name.empty() || name == "." || name == "..") {
    name = name.empty() ? "_" : std::string(name.size(), '_');
    changed = true;
  }
  constexpr std::size_t MaxNameBytes = 200;  // leaves room for "@0x…" and ".png" within NAME_MAX
  if (name.size() > MaxNameBytes) {
    name.resize(MaxNameBytes);
    changed = true;
  }
  return name;
}

}  // namespace disc
