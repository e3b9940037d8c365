// The component layer on its own: drawing surfaces, stretching, the error
// boundary, the real message box and file dialog, dropped-file handles, BMP files.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QFileDialog>
#include <QLineEdit>
#include <QMenuBar>
#include <QMessageBox>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <filesystem>
#include <fstream>
#include <utility>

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

// A blit of the whole display bitmap onto a bitmap of its size copies no
// pixels: both show the same ones, and a later drawing into either side
// changes that side only.
TEST(BitBlt, WholeBitmapSharesItsPixelsUntilOneSideChanges) {
  HBITMAP display = CreateDIBitmap(nullptr, InfoHeader(3, 2, 24).data(), 0, nullptr, nullptr, DIB_RGB_COLORS);
  display->Image.fill(qRgb(10, 20, 30));
  HDC memory = CreateCompatibleDC(nullptr);
  SelectObject(memory, display);
  TBitmap target;
  target.SetWidth(3);
  target.SetHeight(2);
  EXPECT_TRUE(BitBlt(target.CanvasHandle(), 0, 0, 3, 2, memory, 0, 0, SRCCOPY));
  EXPECT_EQ(NativeImage(std::as_const(target)).constBits(), display->Image.constBits());
  display->Image.fill(qRgb(1, 1, 1));
  EXPECT_EQ(target.Pixel(2, 1), 0x0A141Eu);
  TBitmap other;
  other.SetWidth(3);
  other.SetHeight(2);
  BitBlt(other.CanvasHandle(), 0, 0, 3, 2, target.CanvasHandle(), 0, 0, SRCCOPY);
  NativeImage(target).setPixel(0, 0, qRgb(255, 0, 0));
  EXPECT_EQ(target.Pixel(0, 0), 0xFF0000u);
  EXPECT_EQ(other.Pixel(0, 0), 0x0A141Eu);
  DeleteDC(memory);
  DeleteObject(display);
}

// Every width from 1 to 40 pixels, so the rows' last pixels and the
// stretches of four at a time both meet every row length.
TEST(CreateDIBitmap, BgrRowsOfEveryWidthComeOutExact) {
  for (int width = 1; width <= 40; ++width) {
    auto header = InfoHeader(width, 3, 24);
    const std::size_t stride = (static_cast<std::size_t>(width) * 3 + 3) & ~std::size_t{3};
    std::vector<std::uint8_t> bits(stride * 3);
    for (std::size_t i = 0; i < bits.size(); ++i) bits[i] = static_cast<std::uint8_t>(i * 37 + width);
    QImage image = FromDib(header, bits);
    ASSERT_EQ(image.size(), QSize(width, 3));
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < width; ++x) {
        const std::uint8_t* p = bits.data() + (2 - y) * stride + 3 * x;
        ASSERT_EQ(image.pixel(x, y), qRgb(p[2], p[1], p[0])) << "width " << width << " at " << x << "," << y;
      }
  }
}

// Rectangles reaching past either bitmap on any side copy just the pixels
// inside both, and touch nothing else.
TEST(BitBlt, ClipsToBothBitmaps) {
  struct TBlit {
    int X, Y, Width, Height, SourceX, SourceY;
  };
  const TBlit blits[] = {
      {0, 0, 5, 4, 0, 0},    {1, 2, 5, 4, 0, 0},   {-2, -1, 5, 4, 0, 0}, {0, 0, 9, 9, 2, 1},
      {3, 1, 2, 2, -1, -3},  {4, 3, 10, 10, 0, 0}, {0, 0, 5, 4, 6, 0},   {-9, 0, 5, 4, 0, 0},
  };
  HBITMAP display = CreateDIBitmap(nullptr, InfoHeader(5, 4, 24).data(), 0, nullptr, nullptr, DIB_RGB_COLORS);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 5; ++x) display->Image.setPixel(x, y, qRgb(x * 50, y * 60, 7));
  HDC memory = CreateCompatibleDC(nullptr);
  SelectObject(memory, display);
  for (const TBlit& b : blits) {
    TBitmap target;
    target.SetWidth(6);
    target.SetHeight(5);
    NativeImage(target).fill(qRgb(1, 2, 3));
    EXPECT_TRUE(BitBlt(target.CanvasHandle(), b.X, b.Y, b.Width, b.Height, memory, b.SourceX, b.SourceY, SRCCOPY));
    for (int y = 0; y < 5; ++y)
      for (int x = 0; x < 6; ++x) {
        const int col = x - b.X, row = y - b.Y, sx = b.SourceX + col, sy = b.SourceY + row;
        const bool copied = col >= 0 && col < b.Width && row >= 0 && row < b.Height && sx >= 0 && sx < 5 && sy >= 0 && sy < 4;
        const QRgb expected = copied ? qRgb(sx * 50, sy * 60, 7) : qRgb(1, 2, 3);
        ASSERT_EQ(target.Pixel(x, y), expected & 0xFFFFFF)
            << "blit at " << b.X << "," << b.Y << " from " << b.SourceX << "," << b.SourceY << ": pixel " << x << "," << y;
      }
  }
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
  // 255 pixels shown in 63: each pixel shown is the one it falls on, never a blend.
  QImage source(255, 255, QImage::Format_RGB32);
  for (int y = 0; y < 255; ++y)
    for (int x = 0; x < 255; ++x) source.setPixel(x, y, qRgb(x, y, (x * y) & 255));
  QImage small = StretchNearest(source, 63, 63);
  ASSERT_EQ(small.size(), QSize(63, 63));
  for (int y = 0; y < 63; ++y)
    for (int x = 0; x < 63; ++x) ASSERT_EQ(small.pixel(x, y), source.pixel(x * 255 / 63, y * 255 / 63)) << x << "," << y;
}

TEST(StretchNearest, PartIsThatPieceOfTheWhole) {
  QImage source = Pattern(5, 3);
  QImage whole = StretchNearest(source, 17, 11);
  QRect part(6, 4, 7, 5);
  EXPECT_EQ(StretchNearest(source, 17, 11, part), whole.copy(part));
}

// A picture given to the area shares the bitmap's pixels, yet a later change
// to either side is that side's own.
TEST(ImageArea, PictureSharesThePixelsItIsGivenUntilOneSideChanges) {
  TForm form;
  TImage image(&form);
  TBitmap bitmap;
  bitmap.SetWidth(2);
  bitmap.SetHeight(1);
  NativeImage(bitmap).setPixel(0, 0, qRgb(255, 0, 0));
  NativeImage(bitmap).setPixel(1, 0, qRgb(0, 0, 255));
  image.Picture()->Assign(bitmap);
  const TBitmap& held = *image.Picture()->Bitmap();
  EXPECT_EQ(NativeImage(held).constBits(), NativeImage(bitmap).constBits());
  NativeImage(bitmap).fill(Qt::green);
  EXPECT_EQ(held.Pixel(0, 0), 0xFF0000u);
  EXPECT_EQ(held.Pixel(1, 0), 0x0000FFu);
}

struct TAreaCase : testutil::TNamedCase {
  bool HasPicture;
  bool Stretch;
  int Width, Height;  // of the area; the picture is 2 x 1, red then blue
  const char* Rows;   // what each row shows: R red, B blue, . the window's background
};

class ImageAreaTest : public ::testing::TestWithParam<TAreaCase> {};

TEST_P(ImageAreaTest, PaintsThePictureAndTheBackgroundAroundIt) {
  const TAreaCase& c = GetParam();
  TForm form;
  TImage image(&form);
  image.SetStretch(c.Stretch);
  image.SetWidth(c.Width);
  image.SetHeight(c.Height);
  TBitmap bitmap;
  bitmap.SetWidth(2);
  bitmap.SetHeight(1);
  NativeImage(bitmap).setPixel(0, 0, qRgb(255, 0, 0));
  NativeImage(bitmap).setPixel(1, 0, qRgb(0, 0, 255));
  if (c.HasPicture) image.Picture()->Assign(bitmap);
  QImage shown = NativeWidget(image)->grab().toImage();
  ASSERT_EQ(shown.size(), QSize(c.Width, c.Height));
  const QRgb background = NativeWidget(image)->palette().window().color().rgb();
  for (int y = 0; y < c.Height; ++y)
    for (int x = 0; x < c.Width; ++x) {
      const char want = c.Rows[y * (c.Width + 1) + x];
      const QRgb expected = want == 'R' ? qRgb(255, 0, 0) : want == 'B' ? qRgb(0, 0, 255) : background;
      ASSERT_EQ(shown.pixel(x, y) & 0xFFFFFF, expected & 0xFFFFFF) << c.Name << " at " << x << "," << y;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, ImageAreaTest,
    ::testing::Values(TAreaCase{{"NaturalSize"}, true, true, 2, 1, "RB"},
                      TAreaCase{{"Enlarged"}, true, true, 4, 2, "RRBB/RRBB"},
                      TAreaCase{{"Reduced"}, true, true, 1, 1, "R"},
                      TAreaCase{{"UnstretchedInALargerArea"}, true, false, 3, 2, "RB./..."},
                      TAreaCase{{"NoPicture"}, false, true, 3, 2, ".../..."}),
    testutil::TCaseName());

// ---- the form's smallest width: the whole menu bar in one row

struct TMenuCase : testutil::TNamedCase {
  std::vector<const char*> Captions;  // items on the bar; the first opens a submenu
};

class MenuBarWidthTest : public ::testing::TestWithParam<TMenuCase> {};

// The bar's button for the items that do not fit, shown or not.
bool OverflowShown(QMenuBar* bar) {
  auto* button = bar->findChild<QToolButton*>("qt_menubar_ext_button");
  return button && !button->isHidden();
}

bool EveryItemOnTheBar(QMenuBar* bar) {
  for (QAction* action : bar->actions())
    if (!bar->rect().contains(bar->actionGeometry(action))) return false;
  return !OverflowShown(bar);
}

TEST_P(MenuBarWidthTest, ClientAreaIsNeverNarrowerThanTheWholeBar) {
  TForm form;
  TMainMenu menu;
  std::vector<std::unique_ptr<TMenuItem>> items;
  for (const char* caption : GetParam().Captions) {
    items.push_back(std::make_unique<TMenuItem>());
    items.back()->SetCaption(caption);
    menu.Add(items.back().get());
  }
  TMenuItem inner;
  inner.SetCaption("LOAD");
  items.front()->Add(&inner);
  form.SetMenu(&menu);
  form.SetBounds(600, 100);
  form.Show();
  TFormWindow* window = NativeWindow(form);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
  QMenuBar* bar = window->MenuBar;

  form.SetClientHeight(10);
  form.SetClientWidth(0);
  const int floor = form.ClientWidth();
  EXPECT_EQ(window->minimumWidth(), floor);  // for the user's resizing too
  EXPECT_EQ(form.ClientHeight(), 10);
  EXPECT_EQ(bar->width(), floor);
  EXPECT_TRUE(EveryItemOnTheBar(bar)) << "at " << floor;
  // One pixel less and the bar hides an item: the floor is the least width.
  bar->resize(floor - 1, bar->height());
  EXPECT_TRUE(OverflowShown(bar)) << "at " << floor - 1;
  window->Layout();

  // The floor holds only below it; wider asks are met exactly.
  for (int asked : {1, floor - 1, floor, floor + 1, 2 * floor + 3, 1}) {
    form.SetClientWidth(asked);
    EXPECT_EQ(form.ClientWidth(), std::max(asked, floor)) << "asked " << asked;
    EXPECT_EQ(bar->width(), form.ClientWidth());
    EXPECT_TRUE(EveryItemOnTheBar(bar)) << "asked " << asked;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Menus, MenuBarWidthTest,
    ::testing::Values(TMenuCase{{"ViewersBar"}, {"FILE", "Edit", "info", "Version"}},
                      TMenuCase{{"OneShortItem"}, {"F"}},
                      TMenuCase{{"LongJapaneseCaptions"}, {"ファイル", "壁紙にする壁紙にする", "コピー", "&Version&"}}),
    testutil::TCaseName());

// A longer caption gives a wider floor: the width comes from the bar's own items.
TEST(MenuBarWidth, FollowsTheCaptions) {
  auto floorWith = [](const char* caption) {
    TForm form;
    TMainMenu menu;
    TMenuItem first, last;
    first.SetCaption("FILE");
    last.SetCaption(caption);
    menu.Add(&first);
    menu.Add(&last);
    form.SetMenu(&menu);
    form.SetClientWidth(0);
    return form.ClientWidth();
  };
  EXPECT_LT(floorWith("info"), floorWith("information"));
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
  NativeImage(bitmap).fill(Qt::black);
  NativeImage(bitmap).setPixel(0, 0, qRgb(0x10, 0x20, 0x30));  // top-left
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
  bitmap.SetWidth(200);
  bitmap.SetHeight(200);
  NativeImage(bitmap).fill(Qt::white);
  std::string missing = dir.Path("no/such/folder/x.bmp");
  try {
    bitmap.SaveToFile(missing);
    FAIL() << "no error";
  } catch (const rtl::EFCreateError& e) {
    EXPECT_EQ(e.Message(), "ﾌｧｲﾙ " + missing + " を作成できません");
  }
  EXPECT_THROW(bitmap.SaveToFile(dir.Path()), rtl::EFCreateError);  // a folder is in the way
  EXPECT_TRUE(std::filesystem::is_directory(dir.Path()));
  // A write cut short part-way leaves the file that was there before.
  std::string old = dir.Write("old.bmp", {'o', 'l', 'd'});
  {
    testutil::TFileSizeLimit limit(4096);
    EXPECT_THROW(bitmap.SaveToFile(old), rtl::EFCreateError);
  }
  EXPECT_EQ(testutil::ReadAll(old), (std::vector<std::uint8_t>{'o', 'l', 'd'}));
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{"old.bmp"});
}

}  // namespace
