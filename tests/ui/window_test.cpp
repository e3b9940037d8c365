// The main window: start-up, caption, zoom and sizes, the small commands,
// the key map, and failures shown in the boxes.
#include <QApplication>
#include <QClipboard>
#include <QImage>
#include <QTimer>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "tests/support/ViewerHarness.h"

namespace {

using fixtures::Write;

// ---- start-up

TEST_F(ViewerTest, NoArgumentsOpensAnEmptyDesignSizeWindow) {
  Start();
  EXPECT_EQ(Caption(), "MORVIK");
  EXPECT_EQ(Window()->width(), 178);
  EXPECT_EQ(Window()->height(), 194);
  EXPECT_FALSE(Form1->K1->Enabled());
  EXPECT_FALSE(Form1->K2->Enabled());
  EXPECT_TRUE(Form1->Image1->Picture()->Empty());
  EXPECT_TRUE(Boxes.empty());
}

TEST_F(ViewerTest, MenuTextsStandAsTheyAre) {
  Start();
  std::vector<std::string> captions;
  for (vcl::TMenuItem* item : {Form1->FILE1.get(), Form1->LOAD1.get(), Form1->EXIT1.get(), Form1->Edit1.get(),
                               Form1->K1.get(), Form1->K2.get(), Form1->info1.get(), Form1->Version1.get()})
    captions.push_back(item->Caption());
  EXPECT_EQ(captions, (std::vector<std::string>{"FILE", "LOAD", "EXIT", "Edit", "壁紙にする", "コピー", "info", "Version"}));
  QList<QAction*> bar = vcl::NativeWindow(*Form1)->MenuBar->actions();
  ASSERT_EQ(bar.size(), 4);
  EXPECT_EQ(bar[0]->menu()->actions().size(), 2);
  EXPECT_EQ(bar[1]->menu()->actions()[0]->text(), QString::fromUtf8("壁紙にする"));
  EXPECT_EQ(bar[2]->menu(), nullptr);  // "info" and "Version" are commands on the bar itself
  for (QAction* a : bar) EXPECT_TRUE(a->shortcut().isEmpty());
}

TEST_F(ViewerTest, FirstArgumentIsShownAndTheWindowFitsIt) {
  std::string first = Write(Dir, "NAME.TIM", fixtures::Direct15(320, 240));
  std::string second = Write(Dir, "two.tim", fixtures::Direct15(16, 8));
  Start({first, second, first});
  EXPECT_EQ(Caption(), "NAME.TIM(320x240x15bit)x1");
  EXPECT_EQ(ImageSize(), QSize(320, 240));
  EXPECT_EQ(Form1->ClientWidth(), 320);
  EXPECT_EQ(Form1->ClientHeight(), 240);
  EXPECT_EQ(FileCount, 3);
  EXPECT_EQ(FileIndex, 0);
  EXPECT_TRUE(Form1->K1->Enabled());
  EXPECT_TRUE(Form1->K2->Enabled());
  // Centred on the screen at its size when first shown.
  QRect screen = Window()->screen()->geometry();
  EXPECT_EQ(Window()->x(), (screen.width() - Window()->width()) / 2);
  EXPECT_EQ(Window()->y(), (screen.height() - Window()->height()) / 2);
}

TEST_F(ViewerTest, ArgumentsThatLookLikeToolkitOptionsAreFiles) {
  std::filesystem::current_path(Dir.Path());
  Write(Dir, "-style", fixtures::Direct15(4, 4));
  Start({"-style", "-platform"});
  EXPECT_EQ(Caption(), "-style(4x4x15bit)x1");
  EXPECT_EQ(FileList[1], "-platform");
}

TEST_F(ViewerTest, RejectedFirstArgumentIsReportedBeforeTheWindowShows) {
  std::string bad = fixtures::WriteRaw(Dir, "bad.tim", {0x11, 0x00, 0, 0, 0, 0, 0, 0});
  std::string good = Write(Dir, "good.tim", fixtures::Direct15(8, 4));
  Start({bad, good, good});
  ASSERT_EQ(Boxes.size(), 1u);
  EXPECT_EQ(Boxes[0].Kind, vcl::TBoxKind::Message);
  EXPECT_EQ(Boxes[0].Caption, "MORVIK");
  EXPECT_EQ(Boxes[0].Text, "NOT TIMFILE!");
  EXPECT_FALSE(Boxes[0].WindowVisible);
  EXPECT_EQ(Caption(), "MORVIK");
  EXPECT_EQ(FileCount, 3);
  EXPECT_EQ(FileIndex, 0);
  EXPECT_FALSE(Form1->K1->Enabled());
  Key(Qt::Key_Space);
  EXPECT_EQ(Caption(), "good.tim(8x4x15bit)x1");
}

struct TIoCase : testutil::TNamedCase {
  std::string (*MakePath)(const fixtures::TTempDir&);
  const char* Text;
};

class IoErrorTest : public ViewerTest, public ::testing::WithParamInterface<TIoCase> {};

TEST_P(IoErrorTest, IsShownInTheErrorBoxAndTheProgramGoesOn) {
  std::string good = Write(Dir, "good.tim", fixtures::Direct15(8, 4));
  Start({good, GetParam().MakePath(Dir)});
  Key(Qt::Key_Space);
  ASSERT_EQ(Boxes.size(), 1u);
  EXPECT_EQ(Boxes[0].Kind, vcl::TBoxKind::Error);
  EXPECT_EQ(Boxes[0].Caption, "MORVIK");
  EXPECT_EQ(Boxes[0].Text, GetParam().Text);
  // The previous picture stays; the failed entry is current.
  EXPECT_EQ(Caption(), "good.tim(8x4x15bit)x1");
  EXPECT_EQ(FileIndex, 1);
  Key(Qt::Key_Space, Qt::ShiftModifier);
  EXPECT_EQ(FileIndex, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Files, IoErrorTest,
    ::testing::Values(
        TIoCase{"MissingFile", [](const fixtures::TTempDir& d) { return d.Path("gone.tim"); }, "ﾌｧｲﾙが見つかりません."},
        TIoCase{"MissingFolder", [](const fixtures::TTempDir& d) { return d.Path("nowhere/gone.tim"); },
                "不正なﾌｧｲﾙ名です."},
        TIoCase{"Folder", [](const fixtures::TTempDir& d) { return d.Path(); }, "ﾌｧｲﾙへのｱｸｾｽが拒否されました."}),
    testutil::TCaseName());

// A FIFO with no writer would block a plain open for ever; the alarm ends
// the test binary should that happen.
TEST_F(ViewerTest, FifoWithoutWriterIsNotATimFile) {
  std::string good = Write(Dir, "good.tim", fixtures::Direct15(8, 4));
  std::string fifo = Dir.Path("fifo.tim");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  Start({good, fifo});
  alarm(20);
  Key(Qt::Key_Space);
  alarm(0);
  ASSERT_EQ(Boxes.size(), 1u);
  EXPECT_EQ(Boxes[0].Kind, vcl::TBoxKind::Message);
  EXPECT_EQ(Boxes[0].Text, "NOT TIMFILE!");
  EXPECT_EQ(Caption(), "good.tim(8x4x15bit)x1");
  EXPECT_EQ(FileIndex, 1);
}

// A 4-bit header of 262,140 x 255 pixels in a file of a few bytes: drawing
// it would take the viewer's memory far past its bound.
TEST_F(ViewerTest, PictureTooLargeRunsOutOfMemoryAndKeepsThePreviousPicture) {
  std::string good = Write(Dir, "good.tim", fixtures::Direct15(8, 4, 31));
  timgen::TTimImage huge;
  huge.Flags = 0;
  huge.PW = 0xFFFF;
  huge.PH = 255;
  huge.Pixels.assign(64, 0x11);
  Start({good, Write(Dir, "huge.tim", huge), good});
  Key(Qt::Key_Space);
  ASSERT_EQ(Boxes.size(), 1u);
  EXPECT_EQ(Boxes[0].Kind, vcl::TBoxKind::Error);
  EXPECT_EQ(Boxes[0].Caption, "MORVIK");
  EXPECT_EQ(Boxes[0].Text, "ﾒﾓﾘが足りません.");
  EXPECT_EQ(FileIndex, 1);
  // The earlier picture is still what the area holds and shows, at its size.
  EXPECT_EQ(ImageSize(), QSize(8, 4));
  const vcl::TBitmap& held = *Form1->Image1->Picture()->Bitmap();
  ASSERT_EQ(held.Width(), 8);
  ASSERT_EQ(held.Height(), 4);
  QImage shown = vcl::NativeWidget(*Form1->Image1)->grab().toImage();
  ASSERT_EQ(shown.size(), QSize(8, 4));
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 8; ++x)
      ASSERT_EQ(shown.pixel(x, y) & 0xFFFFFF, qRgb(fixtures::Scale5(x), fixtures::Scale5(y), 255) & 0xFFFFFF)
          << x << "," << y;
  // The viewer goes on: the next file is shown.
  Key(Qt::Key_Space);
  EXPECT_EQ(Caption(), "good.tim(8x4x15bit)x1");
  EXPECT_EQ(Boxes.size(), 1u);
}

TEST_F(ViewerTest, FailureDuringStartUpIsShownAndTheWindowStillOpens) {
  Start({Dir.Path("gone.tim")});
  EXPECT_EQ(BoxTexts(), std::vector<std::string>{"ﾌｧｲﾙが見つかりません."});
  EXPECT_FALSE(Boxes[0].WindowVisible);
  EXPECT_TRUE(Window()->isVisible());
  EXPECT_EQ(Caption(), "MORVIK");
}

// ---- caption and zoom

struct TCaptionCase {
  int Mode;
  int Units;
  const char* Expected;
};
void PrintTo(const TCaptionCase& c, std::ostream* os) { *os << "mode " << c.Mode; }

class CaptionTest : public ViewerTest, public ::testing::WithParamInterface<TCaptionCase> {};

TEST_P(CaptionTest, NamesSizeDepthAndZoom) {
  std::string path = Write(Dir, "BG.TIM", fixtures::AnyMode(GetParam().Mode, GetParam().Units, 10));
  Start({path});
  std::string expected = GetParam().Expected;
  EXPECT_EQ(Caption(), "BG.TIM(" + expected + "x1");
  const char* zoomIn[] = {"x2", "x3", "x4", "x4"};
  for (const char* label : zoomIn) {
    Type('+');
    EXPECT_EQ(Caption(), "BG.TIM(" + expected + label);
  }
  const char* zoomOut[] = {"x3", "x2", "x1", "x0.5", "x0.25", "x0.25"};
  for (const char* label : zoomOut) {
    Type('-');
    EXPECT_EQ(Caption(), "BG.TIM(" + expected + label);
  }
}

INSTANTIATE_TEST_SUITE_P(Depths, CaptionTest,
                         ::testing::Values(TCaptionCase{0, 4, "16x10x4bit)"}, TCaptionCase{1, 4, "8x10x8bit)"},
                                           TCaptionCase{2, 4, "4x10x15bit)"}, TCaptionCase{3, 5, "3x10x24bit)"}));

TEST_F(ViewerTest, CaptionShowsOnlyTheFileNameOfAPath) {
  std::filesystem::create_directories(Dir.Path("tex/sub"));
  std::string path = Write(Dir, "tex/sub/BG.TIM", fixtures::Direct15(4, 2));
  Start({path});
  EXPECT_EQ(Caption(), "BG.TIM(4x2x15bit)x1");
}

TEST_F(ViewerTest, ImageAndClientAreaFollowEveryZoomStep) {
  Start({Write(Dir, "sq.tim", fixtures::Direct15(255, 255))});
  for (int i = 0; i < 2; ++i) Type('-');
  const int expected[] = {63, 127, 255, 510, 765, 1020};
  for (int step = 0; step <= 5; ++step) {
    SCOPED_TRACE(step);
    EXPECT_EQ(ZoomStep, step);
    EXPECT_EQ(ImageSize(), QSize(expected[step], expected[step]));
    EXPECT_EQ(Form1->ClientWidth(), std::max(expected[step], Window()->minimumWidth()));
    EXPECT_EQ(Form1->ClientHeight(), expected[step]);
    Type('+');
  }
}

// The window never grows past 8192 x 2048 client pixels (its backing store
// would take gigabytes for the largest pictures); the image area inside keeps
// the zoomed size, and zooming back gives the window its full size again.
struct TWindowLimitCase : testutil::TNamedCase {
  int Mode, Units, Height, Step;
  QSize Image, Client;
};

class WindowLimitTest : public ViewerTest, public testing::WithParamInterface<TWindowLimitCase> {};

TEST_P(WindowLimitTest, WindowIsCutAndTheImageAreaKeepsTheZoomedSize) {
  const TWindowLimitCase& c = GetParam();
  Start({Write(Dir, "big.tim", fixtures::AnyMode(c.Mode, c.Units, c.Height))});
  while (ZoomStep < c.Step) Type('+');
  EXPECT_EQ(ImageSize(), c.Image);
  EXPECT_EQ(QSize(Form1->ClientWidth(), Form1->ClientHeight()), c.Client);
  while (ZoomStep > 2) Type('-');
  const int width = c.Units * (c.Mode == 0 ? 4 : 2);
  EXPECT_EQ(QSize(Form1->ClientWidth(), Form1->ClientHeight()), QSize(std::min(width, 8192), c.Height));
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, WindowLimitTest,
    testing::Values(TWindowLimitCase{{"Widest4BitAt200Whole"}, 0, 1024, 512, 3, {8192, 1024}, {8192, 1024}},
                    TWindowLimitCase{{"Widest4BitAt400CutAtTheRight"}, 0, 1024, 512, 5, {16384, 2048}, {8192, 2048}},
                    TWindowLimitCase{{"Widest8BitAt400Whole"}, 1, 1024, 512, 5, {8192, 2048}, {8192, 2048}},
                    TWindowLimitCase{{"LargestAt400"}, 0, 1024, 2048, 5, {16384, 8192}, {8192, 2048}},
                    TWindowLimitCase{{"VeryWideAt100"}, 0, 16384, 32, 2, {65536, 32}, {8192, 32}}),
    testutil::TCaseName());

// A picture narrower than the menu bar: the client area keeps the bar's
// width, so FILE, Edit, info and Version stay on it; the picture sits at the
// area's top-left corner at its zoomed size, and the rest is the window's
// plain background. From the bar's width on, the area is the picture's size.
struct TNarrowCase : testutil::TNamedCase {
  int Width;
};

class NarrowPictureTest : public ViewerTest, public testing::WithParamInterface<TNarrowCase> {};

TEST_P(NarrowPictureTest, ClientAreaKeepsTheWholeMenuBar) {
  const int width = GetParam().Width, height = 12;
  Start({Write(Dir, "p.tim", fixtures::Direct15(width, height))});
  vcl::TFormWindow* window = vcl::NativeWindow(*Form1);
  const int floor = window->minimumWidth();
  const QRgb background = window->palette().window().color().rgb() & 0xFFFFFF;
  // Up to 400 %, down to 25 % and back: past the bar's width and under it again.
  for (char key : std::string("\0+++------++", 12)) {
    if (key) Type(key);
    const int percent = ZoomPercent[ZoomStep];
    const int shownWidth = percent * width / 100, shownHeight = percent * height / 100;
    SCOPED_TRACE(std::to_string(percent) + " %");
    EXPECT_EQ(Caption(), "p.tim(" + std::to_string(width) + "x12x15bit)" + ZoomLabel[ZoomStep]);
    EXPECT_EQ(ImageSize(), QSize(shownWidth, shownHeight));
    const QPoint corner = window->Client->mapTo(window, vcl::NativeWidget(*Form1->Image1)->pos());
    EXPECT_EQ(corner, QPoint(0, window->MenuBar->height()));
    EXPECT_EQ(Form1->ClientWidth(), std::max(shownWidth, floor));
    EXPECT_EQ(Form1->ClientHeight(), shownHeight);
    EXPECT_TRUE(WholeMenuBarShown());
    // What the exports take: the picture at its natural size.
    EXPECT_EQ(Form1->Image1->Picture()->Bitmap()->Width(), width);
    EXPECT_EQ(Form1->Image1->Picture()->Bitmap()->Height(), height);
    QImage shown = window->grab().toImage();
    ASSERT_EQ(shown.size(), QSize(Form1->ClientWidth(), window->MenuBar->height() + shownHeight));
    for (int y = 0; y < shownHeight; ++y)
      for (int x = 0; x < shown.width(); ++x) {
        const int px = x * width / std::max(shownWidth, 1), py = y * height / shownHeight;
        const QRgb picture = qRgb(fixtures::Scale5(px & 31), fixtures::Scale5(py), 0) & 0xFFFFFF;
        const QRgb expected = x < shownWidth ? picture : background;
        ASSERT_EQ(shown.pixel(x, window->MenuBar->height() + y) & 0xFFFFFF, expected) << x << "," << y;
      }
  }
}

INSTANTIATE_TEST_SUITE_P(Widths, NarrowPictureTest,
                         testing::Values(TNarrowCase{{"Ball16"}, 16}, TNarrowCase{{"Sprite64"}, 64},
                                         TNarrowCase{{"Card96"}, 96}, TNarrowCase{{"WiderThanTheBar320"}, 320}),
                         testutil::TCaseName());

TEST_F(ViewerTest, ZoomCarriesOverToTheNextFile) {
  std::string small = Write(Dir, "a.tim", fixtures::Direct15(8, 8));
  std::string next = Write(Dir, "b.tim", fixtures::Direct15(256, 256));
  Start({small, next});
  Type('+');
  Key(Qt::Key_Space);
  EXPECT_EQ(Caption(), "b.tim(256x256x15bit)x2");
  EXPECT_EQ(ImageSize(), QSize(512, 512));
}

TEST_F(ViewerTest, ZoomBeforeAnyLoadShowsAnEmptyPicture) {
  Start();
  Type('+');
  EXPECT_EQ(Caption(), "(0x0x4bit)x2");
  EXPECT_EQ(ImageSize(), QSize(0, 0));
  EXPECT_EQ(Form1->ClientHeight(), 0);
  // The window's smallest size: the whole menu bar.
  EXPECT_GT(Form1->ClientWidth(), 0);
  EXPECT_EQ(Form1->ClientWidth(), Window()->minimumWidth());
  EXPECT_TRUE(WholeMenuBarShown());
  EXPECT_TRUE(Form1->Image1->Picture()->Empty());
  EXPECT_TRUE(Boxes.empty());
}

// The picture held is the natural size; the area shows it scaled, pixel for pixel.
TEST_F(ViewerTest, ShownPixelsAreTheDecodedPictureRepeated) {
  Start({Write(Dir, "p.tim", fixtures::Direct15(6, 4, 31))});
  Type('+');
  const vcl::TBitmap& held = *Form1->Image1->Picture()->Bitmap();
  ASSERT_EQ(held.Width(), 6);
  ASSERT_EQ(held.Height(), 4);
  QImage shown = vcl::NativeWidget(*Form1->Image1)->grab().toImage();
  ASSERT_EQ(shown.size(), QSize(12, 8));
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 12; ++x) {
      QRgb expected = qRgb(fixtures::Scale5((x / 2) & 31), fixtures::Scale5(y / 2), 255);
      ASSERT_EQ(shown.pixel(x, y) & 0xFFFFFF, expected & 0xFFFFFF) << x << "," << y;
      ASSERT_EQ(held.Pixel(x / 2, y / 2), expected & 0xFFFFFF);
    }
}

// ---- menus and the small commands

TEST_F(ViewerTest, EditItemsAreEnabledByTheFirstGoodLoadOnly) {
  std::string bad = fixtures::WriteRaw(Dir, "bad.tim", {'B', 'M'});
  std::string good = Write(Dir, "good.tim", fixtures::Direct15(2, 2));
  Start({bad, Dir.Path("gone.tim"), good, bad});
  EXPECT_FALSE(Form1->K1->Enabled());
  Key(Qt::Key_Space);
  EXPECT_FALSE(Form1->K2->Enabled());
  Key(Qt::Key_Space);
  EXPECT_TRUE(Form1->K1->Enabled());
  EXPECT_TRUE(Form1->K2->Enabled());
  Key(Qt::Key_Space);
  EXPECT_TRUE(Form1->K1->Enabled());
  EXPECT_EQ(BoxTexts(), (std::vector<std::string>{"NOT TIMFILE!", "ﾌｧｲﾙが見つかりません.", "NOT TIMFILE!"}));
}

TEST_F(ViewerTest, InfoBeforeAnyLoadShowsAnEmptyPathAndZeros) {
  Start();
  Form1->info1->Click();
  ASSERT_EQ(Boxes.size(), 1u);
  EXPECT_EQ(Boxes[0].Kind, vcl::TBoxKind::Message);
  EXPECT_EQ(Boxes[0].Text,
            "\r\nPX = 0\r\nPY = 0\r\nPW = 0\r\nPH = 0\r\nCX = 0\r\nCY = 0\r\nCW = 0\r\nCH = 0\r\n");
}

TEST_F(ViewerTest, InfoShowsTheHeaderValuesOfTheLastFileRead) {
  timgen::TTimImage image = fixtures::AnyMode(0, 4, 3);
  image.PX = 640;
  image.PY = 256;
  image.CX = 0;
  image.CY = 481;
  image.CW = 16;
  image.CH = 1;
  image.Clut.resize(16);
  std::string good = Write(Dir, "clut.tim", image);
  std::string bad = fixtures::WriteRaw(Dir, "text.txt", {'h', 'i'});
  Start({good, bad});
  Form1->info1->Click();
  Key(Qt::Key_Space);
  Form1->info1->Click();
  const std::string values = "\r\nPX = 640\r\nPY = 256\r\nPW = 4\r\nPH = 3\r\nCX = 0\r\nCY = 481\r\nCW = 16\r\nCH = 1\r\n";
  EXPECT_EQ(BoxTexts(), (std::vector<std::string>{good + values, "NOT TIMFILE!", bad + values}));
}

TEST_F(ViewerTest, VersionShowsTheVersionText) {
  Start();
  Form1->Version1->Click();
  ASSERT_EQ(Boxes.size(), 1u);
  EXPECT_EQ(Boxes[0].Kind, vcl::TBoxKind::Message);
  EXPECT_EQ(Boxes[0].Caption, "MORVIK");
  EXPECT_EQ(Boxes[0].Text, "MORVIK Ver0.30");
}

TEST_F(ViewerTest, ExitEndsTheMessageLoopWithStatusZero) {
  Start();
  QTimer::singleShot(0, [] { NativeAction(*Form1->EXIT1)->trigger(); });
  QTimer::singleShot(5000, [] { QApplication::exit(99); });
  EXPECT_EQ(QApplication::exec(), 0);
}

// ---- key map

enum class TAction { Next, Previous, Save, Copy, Nothing };
const char* const ActionNames[] = {"Next", "Previous", "Save", "Copy", "Nothing"};
void PrintTo(TAction action, std::ostream* os) { *os << ActionNames[static_cast<int>(action)]; }

struct TKeyCase : testutil::TNamedCase {
  Qt::Key Key;
  Qt::KeyboardModifiers Modifiers;
  TAction Expected;
};

class KeyMapTest : public ViewerTest, public ::testing::WithParamInterface<TKeyCase> {};

// Each action is looked for on its own, so a key that does a second action,
// or one where none is due, shows up; the clipboard starts empty.
TEST_P(KeyMapTest, KeyDownDoesItsOwnActionAndNoOther) {
  std::string a = Write(Dir, "a.tim", fixtures::Direct15(4, 4));
  Start({a, a, a});
  Key(Qt::Key_Space);  // start in the middle, so both directions can move
  ASSERT_EQ(FileIndex, 1);
  QApplication::clipboard()->clear();
  ASSERT_TRUE(QApplication::clipboard()->image().isNull());
  Key(GetParam().Key, GetParam().Modifiers);
  std::vector<TAction> happened;
  if (FileIndex == 2) happened.push_back(TAction::Next);
  if (FileIndex == 0) happened.push_back(TAction::Previous);
  if (!SavedWith.empty()) happened.push_back(TAction::Save);
  QImage copied = QApplication::clipboard()->image();
  if (!copied.isNull()) happened.push_back(TAction::Copy);
  std::vector<TAction> expected;
  if (GetParam().Expected != TAction::Nothing) expected.push_back(GetParam().Expected);
  EXPECT_EQ(happened, expected);
  if (!copied.isNull()) {
    EXPECT_EQ(copied.size(), QSize(4, 4));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Keys, KeyMapTest,
    ::testing::Values(TKeyCase{"Space", Qt::Key_Space, Qt::NoModifier, TAction::Next},
                      TKeyCase{"ShiftSpace", Qt::Key_Space, Qt::ShiftModifier, TAction::Previous},
                      TKeyCase{"CtrlSpace", Qt::Key_Space, Qt::ControlModifier, TAction::Next},
                      TKeyCase{"ShiftCtrlSpace", Qt::Key_Space, Qt::ShiftModifier | Qt::ControlModifier, TAction::Next},
                      TKeyCase{"ShiftAltSpace", Qt::Key_Space, Qt::ShiftModifier | Qt::AltModifier, TAction::Next},
                      TKeyCase{"CtrlS", Qt::Key_S, Qt::ControlModifier, TAction::Save},
                      TKeyCase{"PlainS", Qt::Key_S, Qt::NoModifier, TAction::Nothing},
                      TKeyCase{"CtrlShiftS", Qt::Key_S, Qt::ControlModifier | Qt::ShiftModifier, TAction::Nothing},
                      TKeyCase{"CtrlAltS", Qt::Key_S, Qt::ControlModifier | Qt::AltModifier, TAction::Nothing},
                      TKeyCase{"CtrlC", Qt::Key_C, Qt::ControlModifier, TAction::Copy},
                      TKeyCase{"PlainC", Qt::Key_C, Qt::NoModifier, TAction::Nothing},
                      TKeyCase{"CtrlShiftC", Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier, TAction::Nothing},
                      TKeyCase{"CtrlAltC", Qt::Key_C, Qt::ControlModifier | Qt::AltModifier, TAction::Nothing},
                      TKeyCase{"Tab", Qt::Key_Tab, Qt::NoModifier, TAction::Nothing},
                      TKeyCase{"Enter", Qt::Key_Return, Qt::NoModifier, TAction::Nothing}),
    testutil::TCaseName());

TEST_F(ViewerTest, OnlyPlusAndMinusCharactersZoom) {
  Start({Write(Dir, "a.tim", fixtures::Direct15(10, 10))});
  for (char c : std::string("=_*x0 ")) Type(c);
  EXPECT_EQ(ZoomStep, 2);
  QTest::keyClick(Window(), Qt::Key_Plus, Qt::KeypadModifier);
  EXPECT_EQ(ZoomStep, 3);
  QTest::keyClick(Window(), Qt::Key_Minus, Qt::KeypadModifier);
  EXPECT_EQ(ZoomStep, 2);
}

}  // namespace
