// Stand-ins for the system services the viewer calls: files dropped from the
// file manager, the clipboard, the wallpaper folder and setting, quitting.
#pragma once

#include <cstdint>
#include <string>

#include "vcl/Forms.h"

namespace vcl {

void DragAcceptFiles(TForm* form, bool accept);
// With index 0xFFFFFFFF: the number of dropped files. Otherwise copies at most
// size - 1 bytes of that path and a terminating 0 into buffer (when buffer is
// not null) and returns the full length of the path.
unsigned DragQueryFileA(HDROP drop, unsigned index, char* buffer, unsigned size);
void DragFinish(HDROP drop);

// Puts the picture on the system clipboard as an image.
void ClipboardAssign(const TBitmap& bitmap);

// The folder the wallpaper file goes to, created when missing, with no
// trailing separator; returns its length and copies like DragQueryFileA.
unsigned GetWindowsDirectoryA(char* buffer, unsigned size);

constexpr unsigned SPI_SETDESKWALLPAPER = 20;
constexpr unsigned SPIF_UPDATEINIFILE = 1;
// SPI_SETDESKWALLPAPER: makes the file at `param` (a path) the desktop
// background in the user's settings, for each desktop whose settings are installed.
bool SystemParametersInfoA(unsigned action, unsigned uiParam, void* param, unsigned winIni);

void PostQuitMessage(int exitCode);

}  // namespace vcl
