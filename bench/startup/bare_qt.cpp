// The yardstick for start-up: a Qt program that does nothing but show one
// image in a window, titled with the file's name. With --menu it also has
// the viewer's menu bar (the same items and submenus), which costs a font
// and text layout.
#include <QApplication>
#include <QFileInfo>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPixmap>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  bool menu = argc > 2 && QString(argv[1]) == "--menu";
  if (argc < 2 + (menu ? 1 : 0)) return 2;
  QString path = QString::fromLocal8Bit(argv[argc - 1]);
  QWidget window;
  int top = 0;
  if (menu) {
    auto* bar = new QMenuBar(&window);
    QMenu* file = bar->addMenu("FILE");
    file->addAction("LOAD");
    file->addAction("EXIT");
    QMenu* edit = bar->addMenu("Edit");
    edit->addAction(QString::fromUtf8("壁紙にする"))->setEnabled(false);
    edit->addAction(QString::fromUtf8("コピー"))->setEnabled(false);
    bar->addAction("info");
    bar->addAction("Version");
    top = bar->sizeHint().height();
    bar->resize(bar->sizeHint());
  }
  auto* label = new QLabel(&window);
  label->setPixmap(QPixmap(path));
  label->move(0, top);
  window.resize(label->sizeHint() + QSize(0, top));
  window.setWindowTitle(QFileInfo(path).fileName());
  window.show();
  return app.exec();
}
