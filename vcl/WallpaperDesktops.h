// The wallpaper module: the desktop background setting in GSettings and in
// the desktops that keep it in a running service of their own (Xfce, KDE
// Plasma, LXQt). Included by its sources, by the loader in the component
// layer and by the tests.
#pragma once

#include <string>

// The module's one exported function, looked up by this name when the
// module is loaded: makes the file at `path` the desktop background.
extern "C" {
using TSetWallpaper = bool (*)(const char* path);
}
constexpr const char* WallpaperEntry = "MorvikSetWallpaper";

namespace vcl {

// The file at `path` (absolute) as the background in the user's settings,
// for each desktop whose settings are installed, then for each running
// desktop below. False when the path has no file URI.
bool SetDesktopWallpaper(const char* path);

// Sets the file at `path` (absolute; `uri` is its file URI) as the wallpaper
// of each of those desktops that is running in the user's session. A desktop
// that is not running is never started, a call that gets no answer is given
// up after a short time, and a desktop that refuses is left as it was.
void SetRunningDesktopsWallpaper(const char* path, const char* uri);

// `text` as a double-quoted string literal of Plasma's desktop scripts. Every
// byte but letters, digits and a few harmless signs is written as \xHH, so no
// text can end the literal, start a new line or reach the script in any
// other form.
std::string QuoteScriptString(const std::string& text);

}  // namespace vcl
