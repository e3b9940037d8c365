#include <QApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QKeyEvent>
#include <QMimeData>
#include <QPaintEvent>
#include <QPainter>
#include <QScreen>
#include <QStyle>
#include <QUrl>

#include <algorithm>
#include <new>

#include "rtl/CommandLine.h"
#include "rtl/SysUtils.h"
#include "vcl/Dialogs.h"
#include "vcl/QtInternal.h"

namespace vcl {

TApplication Application;

QString ToDisplay(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }
QString ToFileName(const std::string& path) { return QFile::decodeName(QByteArray::fromStdString(path)); }
std::string FromFileName(const QString& path) { return QFile::encodeName(path).toStdString(); }

TFormWindow* NativeWindow(TForm& form) { return TNative::Of(form).Window; }
QWidget* NativeWidget(TImage& image) { return TNative::Of(image).Widget; }
QAction* NativeAction(TMenuItem& item) { return TNative::Of(item).Action; }

void HandleEvent(const std::function<void()>& handler) {
  try {
    if (handler) handler();
  } catch (const rtl::Exception& e) {
    Application.ShowException(e.Message());
  } catch (const std::bad_alloc&) {
    Application.ShowException(rtl::SOutOfMemory);
  } catch (const std::exception& e) {
    Application.ShowException(e.what());
  }
}

// ---- application

void TApplication::Initialize(int argc, char** argv) {
  rtl::SetCommandLine(argc, argv);
  static int qtArgc = 1;
  static char* qtArgv[] = {argc > 0 ? argv[0] : const_cast<char*>("morvik"), nullptr};
  if (!QApplication::instance()) new QApplication(qtArgc, qtArgv);
  // Lets the desktop match the window with the installed desktop entry and its icon.
  QGuiApplication::setDesktopFileName("morvik");
}

void TApplication::SetTitle(const std::string& title) {
  TitleText = title;
  QApplication::setApplicationName(ToDisplay(title));
  QApplication::setApplicationDisplayName(QString());
}

std::string TApplication::Title() const { return TitleText; }

int TApplication::Run() {
  if (MainForm) MainForm->Show();
  return QApplication::exec();
}

void TApplication::ShowException(const std::string& message) {
  std::string text = message + ".";
  TDialogSeam& seam = DialogSeam();
  if (seam.ShowBox) {
    seam.ShowBox(TBoxKind::Error, TitleText, text);
    return;
  }
  QMessageBoxShow(TBoxKind::Error, TitleText, text);
}

// ---- menus

TMenuItem::TMenuItem() : Impl(new TImpl) {
  Impl->Action = new QAction();
  QObject::connect(Impl->Action, &QAction::triggered, [this] { Click(); });
}

TMenuItem::~TMenuItem() {
  delete Impl->Menu;
  delete Impl->Action;
}

void TMenuItem::SetCaption(const std::string& caption) {
  // "&" would make a mnemonic; captions are shown as they stand.
  QString text = ToDisplay(caption).replace('&', "&&");
  Impl->Action->setText(text);
  if (Impl->Menu) Impl->Menu->setTitle(text);
}

std::string TMenuItem::Caption() const { return Impl->Action->text().replace("&&", "&").toStdString(); }
void TMenuItem::SetEnabled(bool enabled) { Impl->Action->setEnabled(enabled); }
bool TMenuItem::Enabled() const { return Impl->Action->isEnabled(); }

void TMenuItem::Add(TMenuItem* item) {
  if (!Impl->Menu) {
    Impl->Menu = new QMenu(Impl->Action->text());
    Impl->Action->setMenu(Impl->Menu);
  }
  Impl->Menu->addAction(NativeAction(*item));
}

void TMenuItem::Click() {
  if (Enabled()) HandleEvent(OnClick);
}

void TMainMenu::Add(TMenuItem* item) { Items.push_back(item); }

// ---- form window

TFormWindow::TFormWindow(TForm* owner)
    : Owner(owner), MenuBar(new QMenuBar(this)), Client(new QWidget(this)) {
  MenuBar->setNativeMenuBar(false);
  MenuBar->setFocusPolicy(Qt::NoFocus);
  Client->setFocusPolicy(Qt::NoFocus);
  setFocusPolicy(Qt::StrongFocus);
  MenuBar->hide();
}

int TFormWindow::MenuHeight() const { return MenuBar->isHidden() ? 0 : MenuBar->sizeHint().height(); }

// The bar's width with every item in one row. A narrower bar hides the items
// at its right behind a button of its own, and a command on the bar would
// take two clicks, one of them on a button with no text.
int TFormWindow::MenuWidth() const {
  if (MenuBar->isHidden()) return 0;
  int width = 0;
  for (QAction* action : MenuBar->actions()) {
    const QRect item = MenuBar->actionGeometry(action);
    if (item.isNull()) continue;  // not shown on the bar at all
    width = std::max(width, MenuBar->isRightToLeft() ? MenuBar->width() - item.left() : item.right() + 1);
  }
  // The bar keeps its panel's frame clear of items on either side.
  return width + MenuBar->style()->pixelMetric(QStyle::PM_MenuBarPanelWidth, nullptr, MenuBar);
}

// The window takes every key itself: no focus moves on Tab, no shortcut
// handling, each key-down goes to OnKeyDown and then, when it types a
// character, to OnKeyPress.
bool TFormWindow::event(QEvent* e) {
  if (e->type() == QEvent::ShortcutOverride) {
    e->accept();
    return true;
  }
  if (e->type() != QEvent::KeyPress) return QWidget::event(e);
  auto* key = static_cast<QKeyEvent*>(e);
  unsigned short code = 0;
  int k = key->key();
  if (k >= 0x20 && k <= 0x5A) code = static_cast<unsigned short>(k);
  TShiftState shift = 0;
  Qt::KeyboardModifiers mods = key->modifiers();
  if (mods & Qt::ShiftModifier) shift |= ssShift;
  if (mods & Qt::ControlModifier) shift |= ssCtrl;
  if (mods & Qt::AltModifier) shift |= ssAlt;
  if (Owner->OnKeyDown && code != 0) HandleEvent([&] { Owner->OnKeyDown(code, shift); });
  QString text = key->text();
  if (Owner->OnKeyPress && text.size() == 1 && text[0].unicode() < 0x80) {
    char c = static_cast<char>(text[0].unicode());
    HandleEvent([&] { Owner->OnKeyPress(c); });
  }
  e->accept();
  return true;
}

void TFormWindow::resizeEvent(QResizeEvent*) { Layout(); }

// The menu bar across the top, the client area below it.
void TFormWindow::Layout() {
  int menu = MenuHeight();
  MenuBar->setGeometry(0, 0, width(), menu);
  Client->setGeometry(0, menu, width(), std::max(0, height() - menu));
}

void TFormWindow::dragEnterEvent(QDragEnterEvent* event) {
  const QList<QUrl> urls = event->mimeData()->urls();
  if (std::any_of(urls.begin(), urls.end(), [](const QUrl& u) { return u.isLocalFile(); })) event->acceptProposedAction();
}

void TFormWindow::dropEvent(QDropEvent* event) {
  auto drop = std::make_unique<TDropHandle>();
  for (const QUrl& url : event->mimeData()->urls())
    if (url.isLocalFile()) drop->Paths.push_back(FromFileName(url.toLocalFile()));
  if (drop->Paths.empty()) return;
  event->acceptProposedAction();
  HandleEvent([&] { if (Owner->OnDropFiles) Owner->OnDropFiles(drop.get()); });
}

// ---- form

TForm::TForm() : Impl(new TImpl) { Impl->Window = new TFormWindow(this); }
TForm::~TForm() { delete Impl->Window; }

void TForm::SetCaption(const std::string& caption) { Impl->Window->setWindowTitle(ToDisplay(caption)); }
std::string TForm::Caption() const { return Impl->Window->windowTitle().toStdString(); }
void TForm::SetBounds(int width, int height) {
  Impl->RequestedWidth = Impl->RequestedHeight = -1;
  Impl->Window->resize(width, height);
}

// A window's backing store takes 4 bytes for each of its pixels, whatever
// part of it the screen shows: a 4096 x 2048 picture at 400 % would need
// 512 MB for it. So the client area is kept within 8192 x 2048 pixels, wider
// than any screen: every real picture up to 2048 pixels wide still shows
// whole at 400 %, and the widest (4096 x 512 4-bit) at 200 %. Past that the
// area is cut at its right and bottom edges, as a screen's edge would cut
// it; the image area inside keeps its full size.
constexpr int MaxClientWidth = 8192;
constexpr long long MaxClientPixels = 8192LL * 2048;

// A client area narrower than the menu bar would hide some of its commands:
// the window stays as wide as the bar, and a narrower picture leaves plain
// background on its right.
void TForm::TImpl::FitClient() {
  const int askedWidth = RequestedWidth >= 0 ? RequestedWidth : Window->width();
  const int width = std::clamp(std::max(askedWidth, Window->MenuWidth()), 1, MaxClientWidth);
  const long long askedHeight = RequestedHeight >= 0 ? RequestedHeight : Window->height() - Window->MenuHeight();
  const int height = static_cast<int>(std::clamp(askedHeight, 0LL, MaxClientPixels / width));
  Window->resize(width, std::max(height + Window->MenuHeight(), 1));
}

void TForm::SetClientWidth(int width) {
  Impl->RequestedWidth = width;
  Impl->FitClient();
}

void TForm::SetClientHeight(int height) {
  Impl->RequestedHeight = height;
  Impl->FitClient();
}

int TForm::ClientWidth() const { return Impl->Window->width(); }
int TForm::ClientHeight() const { return std::max(0, Impl->Window->height() - Impl->Window->MenuHeight()); }

void TForm::SetMenu(TMainMenu* menu) {
  TFormWindow* w = Impl->Window;
  w->MenuBar->clear();
  for (TMenuItem* item : menu->Items) w->MenuBar->addAction(NativeAction(*item));
  w->MenuBar->show();
  // The system's smallest window, for the user's resizing too: the whole
  // bar in one row.
  w->setMinimumWidth(w->MenuWidth());
  w->Layout();
}

HDC TForm::CanvasHandle() { return &Impl->Window->Surface; }

void TForm::DoCreate() { HandleEvent(OnCreate); }

void TForm::Show() {
  TFormWindow* w = Impl->Window;
  if (!w->ShownOnce) {
    w->ShownOnce = true;
    QScreen* screen = w->screen() ? w->screen() : QGuiApplication::primaryScreen();
    if (screen) {
      QRect area = screen->geometry();
      w->move(std::max(area.x(), area.x() + (area.width() - w->width()) / 2),
              std::max(area.y(), area.y() + (area.height() - w->height()) / 2));
    }
  }
  w->show();
  w->activateWindow();
  w->setFocus();
}

// ---- image area

QImage StretchNearest(const QImage& source, int width, int height, const QRect& part) {
  QImage out(part.width(), part.height(), QImage::Format_RGB32);
  if (out.isNull() && !part.isEmpty()) throw std::bad_alloc();
  const long long sw = source.width(), sh = source.height();
  std::vector<int> column(static_cast<std::size_t>(part.width()));
  for (int x = 0; x < part.width(); ++x)
    column[static_cast<std::size_t>(x)] = static_cast<int>((part.x() + x) * sw / width);
  for (int y = 0; y < part.height(); ++y) {
    const auto* in = reinterpret_cast<const QRgb*>(source.constScanLine(static_cast<int>((part.y() + y) * sh / height)));
    auto* line = reinterpret_cast<QRgb*>(out.scanLine(y));
    for (int x = 0; x < part.width(); ++x) line[x] = in[column[static_cast<std::size_t>(x)]];
  }
  return out;
}

QImage StretchNearest(const QImage& source, int width, int height) {
  return StretchNearest(source, width, height, QRect(0, 0, width, height));
}

// The area paints every pixel of itself, so nothing under it is painted
// first only to be covered.
TImageWidget::TImageWidget(QWidget* parent, TImage* owner) : QWidget(parent), Owner(owner) {
  setFocusPolicy(Qt::NoFocus);
  setAttribute(Qt::WA_OpaquePaintEvent);
}

// At its natural size the picture is drawn as it is. Otherwise only the part
// to be painted is scaled: a large picture at 400 % would need a scaled copy
// many times its own size.
void TImageWidget::paintEvent(QPaintEvent* event) {
  const QImage& picture = NativeImage(*TNative::Of(*Owner).Picture.Bitmap());
  const QRect part = event->rect() & rect();
  if (part.isEmpty()) return;
  QPainter painter(this);
  QRect covered;
  if (!picture.isNull() && (!Stretch || picture.size() == size())) {
    covered = part & picture.rect();
    painter.drawImage(covered.topLeft(), picture, covered);
  } else if (!picture.isNull()) {
    // In bands, so the scaled copy stays small however much is painted.
    covered = part;
    const int band = std::max(1, (1 << 20) / part.width());
    for (int y = part.top(); y <= part.bottom(); y += band) {
      const QRect strip(part.left(), y, part.width(), std::min(band, part.bottom() + 1 - y));
      painter.drawImage(strip.topLeft(), StretchNearest(picture, width(), height(), strip));
    }
  }
  // The window's plain background where there is no picture.
  for (const QRect& bare : QRegion(part).subtracted(covered)) painter.fillRect(bare, palette().window());
}

TImage::TImage(TForm* parent) : Impl(new TImpl) { Impl->Widget = new TImageWidget(NativeWindow(*parent)->Client, this); }

TImage::~TImage() = default;  // the widget belongs to the form's window

void TImage::SetLeft(int left) { Impl->Widget->move(left, Impl->Widget->y()); }
void TImage::SetTop(int top) { Impl->Widget->move(Impl->Widget->x(), top); }
void TImage::SetWidth(int width) { Impl->Widget->resize(std::max(width, 0), Impl->Widget->height()); }
void TImage::SetHeight(int height) { Impl->Widget->resize(Impl->Widget->width(), std::max(height, 0)); }
int TImage::Width() const { return Impl->Widget->width(); }
int TImage::Height() const { return Impl->Widget->height(); }
void TImage::SetStretch(bool stretch) {
  Impl->Widget->Stretch = stretch;
  Impl->Widget->update();
}

TPicture* TImage::Picture() {
  // The caller may change the picture through the pointer: redraw from it.
  Impl->Widget->update();
  return &Impl->Picture;
}

}  // namespace vcl
