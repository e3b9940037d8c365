// The yardstick for start-up: a Qt program that does nothing but show one
// image in a window, titled with the file's name.
#include <QApplication>
#include <QFileInfo>
#include <QLabel>
#include <QPixmap>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  if (argc < 2) return 2;
  QLabel label;
  label.setPixmap(QPixmap(QString::fromLocal8Bit(argv[1])));
  label.setWindowTitle(QFileInfo(QString::fromLocal8Bit(argv[1])).fileName());
  label.show();
  return app.exec();
}
