// SystemParametersInfoA's wallpaper: the setting itself is in a module of
// its own, the only part of the program that needs GIO and the libraries
// under it, loaded the first time a wallpaper is set. A start that shows a
// picture loads none of them (bench/README.md has the figures).
#include <dlfcn.h>
#include <unistd.h>

#include <string>

#include "vcl/WallpaperDesktops.h"
#include "vcl/Windows.h"

namespace vcl {

namespace {

std::string ExecutablePath() {
  std::string path(4096, '\0');
  const ssize_t length = readlink("/proc/self/exe", path.data(), path.size());
  if (length <= 0 || static_cast<std::size_t>(length) >= path.size()) return {};
  path.resize(static_cast<std::size_t>(length));
  return path;
}

// Installed, the module is in lib/<multiarch>/morvik (MORVIK_WALLPAPER_MODULE)
// beside the program's bin folder. A
// program inside the build tree (the viewer and the tests there) takes the
// build's own, and only such a program: an installed one never loads code
// from the folder it was built in.
std::string ModulePath() {
  const std::string program = ExecutablePath();
  const std::string build = MORVIK_BUILD_DIR "/";
  if (program.compare(0, build.size(), build) == 0) return build + MORVIK_WALLPAPER_MODULE;
  const std::size_t slash = program.rfind('/');
  if (slash == std::string::npos) return {};
  return program.substr(0, slash) + "/../" MORVIK_WALLPAPER_MODULE;
}

// Never closed: GLib cannot be unloaded from a process.
TSetWallpaper LoadModule() {
  const std::string path = ModulePath();
  void* module = path.empty() ? nullptr : dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  return module ? reinterpret_cast<TSetWallpaper>(dlsym(module, WallpaperEntry)) : nullptr;
}

}  // namespace

// Without the module the settings are left as they are, as by a desktop
// that refuses.
bool SystemParametersInfoA(unsigned action, unsigned, void* param, unsigned) {
  if (action != SPI_SETDESKWALLPAPER || !param) return false;
  static const TSetWallpaper setWallpaper = LoadModule();
  return setWallpaper && setWallpaper(static_cast<const char*>(param));
}

}  // namespace vcl
