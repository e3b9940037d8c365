// The Qt image-format plugin as Qt programs use it: through QImageReader,
// with QT_PLUGIN_PATH at the build's plugin folder. Built once against
// Qt 6 and once against Qt 5, each loading its own build of the plugin.
#include <QBuffer>
#include <QCoreApplication>
#include <QImage>
#include <QImageReader>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "decode/TimFormat.h"
#include "tests/plugins/LoaderCases.h"

namespace {

using loadercases::TRgba;

TRgba PixelAt(const QImage& image, int x, int y) {
  const uchar* p = image.constScanLine(y) + x * 4;
  return {p[0], p[1], p[2], p[3]};
}

QImage AsRgba(const QImage& image) {
  return image.format() == QImage::Format_RGBA8888 ? image : image.convertToFormat(QImage::Format_RGBA8888);
}

QString QPath(const std::string& path) { return QString::fromStdString(path); }

std::string Sample(const char* name) { return std::string(MORVIK_SAMPLES) + "/" + name; }

TEST(QtPlugin, RegistersFormatAndMimeType) {
  EXPECT_TRUE(QImageReader::supportedImageFormats().contains("tim"));
  EXPECT_TRUE(QImageReader::supportedMimeTypes().contains("image/x-sony-tim"));
  // Known by content alone, as a file manager's preview sees a file.
  testutil::TTempFolder dir;
  std::string path = dir.Write("no-extension", testutil::ReadAll(Sample("card8.tim")));
  EXPECT_EQ(QImageReader::imageFormat(QPath(path)), QByteArray("tim"));
}

class QtPictures : public ::testing::TestWithParam<loadercases::TPictureCase> {};

TEST_P(QtPictures, EveryPixelAsTheConsoleHasIt) {
  const auto& c = GetParam();
  testutil::TTempFolder dir;
  QImageReader reader(QPath(dir.Write("picture.tim", loadercases::Encode(c))));
  // The size before the picture is read, as viewers ask for it.
  EXPECT_EQ(reader.size(), QSize(c.Width, c.Height));
  QImage image = reader.read();
  ASSERT_FALSE(image.isNull()) << reader.errorString().toStdString();
  EXPECT_TRUE(image.hasAlphaChannel());
  image = AsRgba(image);
  ASSERT_EQ(image.size(), QSize(c.Width, c.Height));
  for (int y = 0; y < c.Height; ++y)
    for (int x = 0; x < c.Width; ++x) EXPECT_EQ(PixelAt(image, x, y), c.Expected[y * c.Width + x]) << x << "," << y;
}

INSTANTIATE_TEST_SUITE_P(Modes, QtPictures, ::testing::ValuesIn(loadercases::PictureCases()), testutil::TCaseName());

// The committed cards, from files found by content and from memory.
TEST(QtSamples, CardsFromFilesAndMemory) {
  testutil::TTempFolder dir;
  for (const timgen::TSample& sample : timgen::Samples()) {
    SCOPED_TRACE(sample.FileName);
    std::vector<std::uint8_t> bytes = testutil::ReadAll(Sample(sample.FileName));
    QImage fromFile = QImage(QPath(dir.Write("card.bin", bytes)));
    QByteArray data(reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()));
    QImage fromMemory = QImage::fromData(data, "tim");
    for (const QImage* loaded : {&fromFile, &fromMemory}) {
      ASSERT_FALSE(loaded->isNull());
      QImage image = AsRgba(*loaded);
      ASSERT_EQ(image.size(), QSize(sample.Options.Width, sample.Options.Height));
      int wrong = 0;
      for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
          wrong += !loadercases::CardMatches(sample.Options, x, y, PixelAt(image, x, y));
      EXPECT_EQ(wrong, 0);
    }
  }
}

class QtHostile : public ::testing::TestWithParam<loadercases::THostileCase> {};

// Qt gives a plugin no words of its own for a failed read: each case is
// told apart by the size its headers give before the read, which the
// plugin reports only where the reader took them for a picture.
TEST_P(QtHostile, RefusedAfterItsOwnHeaders) {
  const loadercases::THostileCase& c = GetParam();
  testutil::TTempFolder dir;
  QImageReader reader(QPath(dir.Write("hostile.tim", c.Bytes)));
  EXPECT_EQ(reader.size(), QSize(c.Width, c.Height));
  QImage image = reader.read();
  EXPECT_TRUE(image.isNull());
  EXPECT_EQ(reader.error(), QImageReader::InvalidDataError) << reader.errorString().toStdString();
}

INSTANTIATE_TEST_SUITE_P(Files, QtHostile, ::testing::ValuesIn(loadercases::HostileCases()), testutil::TCaseName());

TEST(QtHostile, FuzzRegressionsSurvive) {
  std::vector<std::string> files = loadercases::RegressionFiles();
  EXPECT_FALSE(files.empty());
  for (const std::string& path : files) {
    QImageReader reader(QPath(path), "tim");
    QImage image = reader.read();
    if (image.isNull()) {
      EXPECT_EQ(reader.error(), QImageReader::InvalidDataError) << path;
    }
  }
}

// Other bytes handed to the plugin by name, and an endless stream of a
// CLUT claiming 8 GiB: refused, the second without reading it all.
TEST(QtHostile, NotATimAndEndlessStream) {
  QByteArray png("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
  EXPECT_TRUE(QImage::fromData(png, "tim").isNull());

  std::vector<std::uint8_t> head = loadercases::WithBlock(loadercases::Header(9), 0xFFFFFFFF, 65535, 65535);
  QByteArray stream(reinterpret_cast<const char*>(head.data()), static_cast<int>(head.size()));
  stream.append(QByteArray(70 << 20, '\x11'));
  QBuffer buffer(&stream);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer, "tim");
  EXPECT_TRUE(reader.read().isNull());
  // Past the largest TIM by at most one read of the plugin's.
  EXPECT_LE(buffer.pos(), static_cast<qint64>(decode::MaxTimFileBytes) + (64 << 10));
}

}  // namespace

int main(int argc, char** argv) {
  // Before Qt looks for plugins, which it does once.
  setenv("QT_PLUGIN_PATH", MORVIK_QT_PLUGIN_PATH, 1);
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
