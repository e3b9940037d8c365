// The toolkit side of the component layer. Included by the layer itself and
// by its tests, never by the viewer.
#pragma once

#include <QAction>
#include <QImage>
#include <QMenu>
#include <QMenuBar>
#include <QWidget>

#include "vcl/Dialogs.h"
#include "vcl/Forms.h"
#include "vcl/Graphics.h"

namespace vcl {

// The way the toolkit side reaches the private parts of the components.
struct TNative {
  template <class T>
  static auto& Of(T& component) { return *component.Impl; }
};

struct TGdiBitmap {
  QImage Image;
};

// A drawing surface: either a memory surface showing its selected bitmap, or
// the canvas of a TBitmap drawing into that bitmap's image.
struct TGdiSurface {
  HBITMAP Selected = nullptr;
  TBitmap* Canvas = nullptr;
  QSize Size() const;  // without making a bitmap's pixels
  QImage* Target();    // null when there is nothing to draw into
  void Take(const QImage& pixels);  // shares them
};

// The image is made when it is first drawn into or read, so a bitmap that a
// blit fills whole takes the source's pixels and is never allocated itself.
struct TBitmap::TImpl {
  QImage Image;
  int PendingWidth = 0;
  int PendingHeight = 0;
  TGdiSurface Canvas;
};

struct TDropHandle {
  std::vector<std::string> Paths;
};

class TFormWindow : public QWidget {
public:
  explicit TFormWindow(TForm* owner);
  int MenuHeight() const;
  int MenuWidth() const;
  void Layout();
  TForm* Owner;
  QMenuBar* MenuBar;
  QWidget* Client;
  bool ShownOnce = false;
  TGdiSurface Surface;

protected:
  bool event(QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dropEvent(QDropEvent* event) override;
};

struct TForm::TImpl {
  TFormWindow* Window = nullptr;
  // The client size last asked for, -1 where none was: the window itself
  // may be smaller or wider (see FitClient).
  int RequestedWidth = -1;
  int RequestedHeight = -1;
  void FitClient();
};

class TImageWidget : public QWidget {
public:
  TImageWidget(QWidget* parent, TImage* owner);
  TImage* Owner;
  bool Stretch = false;

protected:
  void paintEvent(QPaintEvent* event) override;
};

struct TImage::TImpl {
  TImageWidget* Widget = nullptr;
  TPicture Picture;
};

struct TMenuItem::TImpl {
  QAction* Action = nullptr;
  QMenu* Menu = nullptr;
};

// Nearest-neighbour scaling to width x height: enlarging repeats pixels,
// reducing drops rows and columns, never a blend of neighbours. The second
// form makes only `part` of the scaled picture.
QImage StretchNearest(const QImage& source, int width, int height);
QImage StretchNearest(const QImage& source, int width, int height, const QRect& part);

void QMessageBoxShow(TBoxKind kind, const std::string& caption, const std::string& text);

QString ToDisplay(const std::string& text);
QString ToFileName(const std::string& path);
std::string FromFileName(const QString& path);

TFormWindow* NativeWindow(TForm& form);
QWidget* NativeWidget(TImage& image);
QAction* NativeAction(TMenuItem& item);
const QImage& NativeImage(const TBitmap& bitmap);
QImage& NativeImage(TBitmap& bitmap);

}  // namespace vcl
