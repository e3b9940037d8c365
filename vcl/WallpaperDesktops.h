// The desktops that keep their wallpaper in a running service of their own
// rather than in GSettings: Xfce, KDE Plasma, LXQt. Part of the wallpaper
// stand-in, included by its sources only.
#pragma once

#include <string>

namespace vcl {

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
