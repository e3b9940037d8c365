#include <QApplication>
#include <QClipboard>
#include <QDir>

#include <cstdlib>
#include <cstring>

#include "vcl/Windows.h"
#include "vcl/QtInternal.h"

namespace vcl {

namespace {

unsigned CopyOut(const std::string& text, char* buffer, unsigned size) {
  if (buffer && size > 0) {
    std::size_t n = std::min<std::size_t>(text.size(), size - 1);
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
  }
  return static_cast<unsigned>(text.size());
}

}  // namespace

void DragAcceptFiles(TForm* form, bool accept) { NativeWindow(*form)->setAcceptDrops(accept); }

unsigned DragQueryFileA(HDROP drop, unsigned index, char* buffer, unsigned size) {
  if (index == 0xFFFFFFFFu) return static_cast<unsigned>(drop->Paths.size());
  if (index >= drop->Paths.size()) return 0;
  return CopyOut(drop->Paths[index], buffer, size);
}

// The handle itself belongs to the drop event that made it.
void DragFinish(HDROP drop) { drop->Paths.clear(); }

void ClipboardAssign(const TBitmap& bitmap) {
  QApplication::clipboard()->setImage(NativeImage(bitmap), QClipboard::Clipboard);
}

unsigned GetWindowsDirectoryA(char* buffer, unsigned size) {
  const char* dataHome = std::getenv("XDG_DATA_HOME");
  std::string folder = dataHome && *dataHome ? std::string(dataHome) : QDir::homePath().toStdString() + "/.local/share";
  folder += "/backgrounds";
  QDir().mkpath(ToFileName(folder));
  return CopyOut(folder, buffer, size);
}

void PostQuitMessage(int exitCode) { QCoreApplication::exit(exitCode); }

}  // namespace vcl
