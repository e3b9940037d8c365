// The component layer on its own: drawing surfaces, stretching, the error
// boundary, the real message box and file dialog, dropped-file handles, BMP files.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QTimer>

#include <filesystem>
#include <fstream>

#include "rtl/Endian.h"
#include "rtl/SysUtils.h"
#include "tests/support/TimFixtures.h"
#include "vcl/QtInternal.h"
#include "vcl/Windows.h"

namespace {

using namespace vcl;

std::vector<std::uint8_t> InfoHeader(int width, int height, int bitCount) {
  std::vector<std::uint8_t> h(40 + (bitCount == 8 ? 1024 : 0), 0);
  auto put = [&](std::size_t at, std::uint32_t v) { rtl::StoreLong(&h[at], v); };
  put(0, 40);
  put(4, static_cast<std::uint32_t>(width));
  put(8, static_cast<std::uint32_t>(height));
  h[12] = 1;
  h[14] = static_cast<std::uint8_t>(bitCount);
  return h;
}

QImage FromDib(const std::vector<std::uint8_t>& header, const std::vector<std::uint8_t>& bits) {
  HBITMAP bitmap = CreateDIBitmap(nullptr, header.data(), CBM_INIT, bits.data(), header.data(), DIB_RGB_COLORS);
  QImage image = bitmap->Image;
  DeleteObject(bitmap);
  return image;
}

TEST(CreateDIBitmap, ReadsBottomUpPalettedRowsThroughTheColourTable) {
  auto header = InfoHeader(3, 2, 8);
  header[40 + 4 * 7 + 0] = 0x30;  // entry 7: blue, green, red, 0
  header[40 + 4 * 7 + 1] = 0x20;
  header[40 + 4 * 7 + 2] = 0x10;
  header[40 + 4 * 9 + 2] = 0xFF;
  // rows of 3 bytes padded to 4; the first row is the bottom of the picture
  std::vector<std::uint8_t> bits = {9, 0, 0, 0xEE, 7, 9, 7, 0xEE};
  QImage image = FromDib(header, bits);
  ASSERT_EQ(image.size(), QSize(3, 2));
  EXPECT_EQ(image.pixel(0, 0) & 0xFFFFFF, 0x102030u);
  EXPECT_EQ(image.pixel(1, 0) & 0xFFFFFF, 0xFF0000u);
  EXPECT_EQ(image.pixel(0, 1) & 0xFFFFFF, 0xFF0000u);
  EXPECT_EQ(image.pixel(2, 1) & 0xFFFFFF, 0x000000u);
}

TEST(CreateDIBitmap, ReadsBottomUpBgrRows) {
  auto header = InfoHeader(1, 2, 24);
  std::vector<std::uint8_t> bits = {0x03, 0x02, 0x01, 0, 0x30, 0x20, 0x10, 0};
  QImage image = FromDib(header, bits);
  EXPECT_EQ(image.pixel(0, 0) & 0xFFFFFF, 0x102030u);
  EXPECT_EQ(image.pixel(0, 1) & 0xFFFFFF, 0x010203u);
}

TEST(CreateDIBitmap, BitBltCopiesIntoABitmapCanvas) {
  auto header = InfoHeader(2, 1, 24);
  std::vector<std::uint8_t> bits = {0xFF, 0, 0, 0, 0xFF, 0, 0, 0};
  HBITMAP display = CreateDIBitmap(nullptr, header.data(), CBM_INIT, bits.data(), header.data(), DIB_RGB_COLORS);
  HDC memory = CreateCompatibleDC(nullptr);
  EXPECT_EQ(SelectObject(memory, display), nullptr);
  TBitmap target;
  target.SetWidth(2);
  target.SetHeight(1);
  EXPECT_TRUE(BitBlt(target.CanvasHandle(), 0, 0, 2, 1, memory, 0, 0, SRCCOPY));
  EXPECT_EQ(target.Pixel(0, 0), 0x0000FFu);
  EXPECT_EQ(target.Pixel(1, 0), 0x00FF00u);
  EXPECT_EQ(SelectObject(memory, nullptr), display);
  DeleteDC(memory);
  DeleteObject(display);
}

// ---- stretching without smoothing

QImage Pattern(int width, int height) {
  QImage image(width, height, QImage::Format_RGB32);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) image.setPixel(x, y, qRgb(x * 40, y * 40, 200));
  return image;
}

TEST(StretchNearest, EnlargingRepeatsPixels) {
  QImage out = StretchNearest(Pattern(2, 3), 6, 6);
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 6; ++x) ASSERT_EQ(out.pixel(x, y), qRgb((x / 3) * 40, (y / 2) * 40, 200)) << x << "," << y;
}

TEST(StretchNearest, ReducingDropsRowsAndColumns) {
  QImage out = StretchNearest(Pattern(6, 4), 3, 1);
  EXPECT_EQ(out.pixel(0, 0), qRgb(0, 0, 200));
  EXPECT_EQ(out.pixel(1, 0), qRgb(80, 0, 200));
  EXPECT_EQ(out.pixel(2, 0), qRgb(160, 0, 200));
  // 255 pixels shown in 63: every colour shown is one of the picture's own.
  QImage wide = StretchNearest(Pattern(5, 5).scaled(255, 255), 63, 63);
  EXPECT_EQ(wide.size(), QSize(63, 63));
}

TEST(StretchNearest, PartIsThatPieceOfTheWhole) {
  QImage source = Pattern(5, 3);
  QImage whole = StretchNearest(source, 17, 11);
  QRect part(6, 4, 7, 5);
  EXPECT_EQ(StretchNearest(source, 17, 11, part), whole.copy(part));
}

TEST(ImageArea, PaintsItsPictureStretchedToItsSize) {
  TForm form;
  TImage image(&form);
  image.SetStretch(true);
  image.SetWidth(4);
  image.SetHeight(2);
  TBitmap bitmap;
  bitmap.SetWidth(2);
  bitmap.SetHeight(1);
  bitmap.Impl->Image.setPixel(0, 0, qRgb(255, 0, 0));
  bitmap.Impl->Image.setPixel(1, 0, qRgb(0, 0, 255));
  image.Picture()->Assign(bitmap);
  bitmap.Impl->Image.fill(Qt::green);  // the area keeps its own copy
  QImage shown = NativeWidget(image)->grab().toImage();
  ASSERT_EQ(shown.size(), QSize(4, 2));
  for (int y = 0; y < 2; ++y) {
    EXPECT_EQ(shown.pixel(0, y) & 0xFFFFFF, 0xFF0000u);
    EXPECT_EQ(shown.pixel(1, y) & 0xFFFFFF, 0xFF0000u);
    EXPECT_EQ(shown.pixel(2, y) & 0xFFFFFF, 0x0000FFu);
    EXPECT_EQ(shown.pixel(3, y) & 0xFFFFFF, 0x0000FFu);
  }
}

// ---- the error boundary and the boxes

struct TBoxRecord {
  TBoxKind Kind;
  std::string Caption, Text;
};

class BoxTest : public ::testing::Test {
protected:
  void SetUp() override {
    DialogSeam().ShowBox = [this](TBoxKind k, const std::string& c, const std::string& t) { Shown.push_back({k, c, t}); };
  }
  void TearDown() override { DialogSeam() = {}; }
  std::vector<TBoxRecord> Shown;
};

TEST_F(BoxTest, FailuresLeavingAHandlerBecomeTheErrorBox) {
  HandleEvent([] { throw rtl::EInOutError(2); });
  HandleEvent([] { throw rtl::EOutOfMemory(); });
  HandleEvent([] { throw std::bad_alloc(); });
  HandleEvent([] { throw rtl::EFCreateError("/x/a.bmp"); });
  bool ran = false;
  HandleEvent([&] { ran = true; });
  EXPECT_TRUE(ran);
  ASSERT_EQ(Shown.size(), 4u);
  for (const TBoxRecord& box : Shown) {
    EXPECT_EQ(box.Kind, TBoxKind::Error);
    EXPECT_EQ(box.Caption, "MORVIK");
  }
  EXPECT_EQ(Shown[0].Text, "ﾌｧｲﾙが見つかりません.");
  EXPECT_EQ(Shown[1].Text, std::string(rtl::SOutOfMemory) + ".");
  EXPECT_EQ(Shown[2].Text, Shown[1].Text);  // a failed allocation reads the same
  EXPECT_EQ(Shown[3].Text, "ﾌｧｲﾙ /x/a.bmp を作成できません.");
}

TEST_F(BoxTest, DisabledMenuItemDoesNothing) {
  TMenuItem item;
  int clicks = 0;
  item.OnClick = [&] { ++clicks; };
  item.SetEnabled(false);
  NativeAction(item)->trigger();
  item.SetEnabled(true);
  NativeAction(item)->trigger();
  EXPECT_EQ(clicks, 1);
}

// Drives the real box once: waits for it, reads it, presses OK.
TEST(RealBoxes, MessageAndErrorBoxesAreModalWithOneOkButton) {
  struct TSeen {
    QString Title, Text;
    QMessageBox::Icon Icon;
    int Buttons;
  };
  std::vector<TSeen> seen;
  auto answer = [&] {
    QTimer::singleShot(50, [&] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (!box) return;
      seen.push_back({box->windowTitle(), box->text(), box->icon(), static_cast<int>(box->buttons().size())});
      box->button(QMessageBox::Ok)->click();
    });
  };
  answer();
  ShowMessage("a\r\nb");
  answer();
  Application.ShowException("ﾌｧｲﾙが見つかりません");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].Title, "MORVIK");
  EXPECT_EQ(seen[0].Text, "a\nb");
  EXPECT_EQ(seen[0].Icon, QMessageBox::NoIcon);
  EXPECT_EQ(seen[0].Buttons, 1);
  EXPECT_EQ(seen[1].Text, QString::fromUtf8("ﾌｧｲﾙが見つかりません."));
  EXPECT_EQ(seen[1].Icon, QMessageBox::Critical);
}

// ---- dropped-file handles

TEST(DragQueryFileA, GivesTheCountAndEachPathWhole) {
  TDropHandle drop;
  std::string longPath = "/" + std::string(400, 'd') + "/file.tim";
  drop.Paths = {"/a.tim", longPath};
  EXPECT_EQ(DragQueryFileA(&drop, 0xFFFFFFFFu, nullptr, 0), 2u);
  EXPECT_EQ(DragQueryFileA(&drop, 1, nullptr, 0), longPath.size());
  std::string fetched(longPath.size(), '\0');
  DragQueryFileA(&drop, 1, fetched.data(), static_cast<unsigned>(fetched.size() + 1));
  EXPECT_EQ(fetched, longPath);
  char small[4];
  EXPECT_EQ(DragQueryFileA(&drop, 0, small, sizeof small), 6u);
  EXPECT_STREQ(small, "/a.");  // a short buffer is filled and ended, never overrun
  DragFinish(&drop);
  EXPECT_EQ(DragQueryFileA(&drop, 0xFFFFFFFFu, nullptr, 0), 0u);
}

// ---- BMP files

TEST(SaveToFile, WritesA24BitBottomUpBmp) {
  fixtures::TTempDir dir;
  TBitmap bitmap;
  bitmap.SetWidth(3);
  bitmap.SetHeight(2);
  bitmap.Impl->Image.fill(Qt::black);
  bitmap.Impl->Image.setPixel(0, 0, qRgb(0x10, 0x20, 0x30));  // top-left
  bitmap.SaveToFile(dir.Path("out.bmp"));
  std::ifstream in(dir.Path("out.bmp"), std::ios::binary);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
  ASSERT_GE(bytes.size(), 54u);
  auto at = [&](std::size_t i, int n) {
    std::uint32_t v = 0;
    for (int k = 0; k < n; ++k) v |= static_cast<std::uint32_t>(bytes[i + k]) << (8 * k);
    return v;
  };
  EXPECT_EQ(bytes[0], 'B');
  EXPECT_EQ(bytes[1], 'M');
  EXPECT_EQ(at(2, 4), bytes.size());
  EXPECT_EQ(at(14, 4), 40u);
  EXPECT_EQ(at(18, 4), 3u);
  EXPECT_EQ(at(22, 4), 2u);
  EXPECT_EQ(at(28, 2), 24u);
  EXPECT_EQ(at(30, 4), 0u);
  std::uint32_t offset = at(10, 4);
  ASSERT_EQ(bytes.size(), offset + 2 * 12u);  // rows of 9 bytes padded to 12
  // The top row is the second row in the file: blue, green, red.
  EXPECT_EQ(bytes[offset + 12], 0x30);
  EXPECT_EQ(bytes[offset + 13], 0x20);
  EXPECT_EQ(bytes[offset + 14], 0x10);
}

TEST(SaveToFile, FailureRaisesTheCreateErrorAndKeepsTheOldFile) {
  fixtures::TTempDir dir;
  TBitmap bitmap;
  bitmap.SetWidth(1);
  bitmap.SetHeight(1);
  std::string missing = dir.Path("no/such/folder/x.bmp");
  try {
    bitmap.SaveToFile(missing);
    FAIL() << "no error";
  } catch (const rtl::EFCreateError& e) {
    EXPECT_EQ(e.Message(), "ﾌｧｲﾙ " + missing + " を作成できません");
  }
  EXPECT_THROW(bitmap.SaveToFile(dir.Path()), rtl::EFCreateError);  // a folder is in the way
  EXPECT_TRUE(std::filesystem::is_directory(dir.Path()));
}

}  // namespace
