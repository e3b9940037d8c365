// Adding files with LOAD and by dropping them, and stepping through them.
#include <QApplication>
#include <QDropEvent>
#include <QFileDialog>
#include <QLineEdit>
#include <QMimeData>
#include <QTimer>
#include <QUrl>

#include <filesystem>

#include "tests/support/ViewerHarness.h"

namespace {

using fixtures::Write;

class FilesTest : public ViewerTest {
protected:
  // A real drop of local files on the window, as the file manager sends it.
  void Drop(const std::vector<std::string>& paths) {
    QMimeData mime;
    QList<QUrl> urls;
    for (const std::string& p : paths) urls << QUrl::fromLocalFile(QString::fromStdString(p));
    mime.setUrls(urls);
    QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(Window(), &enter);
    ASSERT_TRUE(enter.isAccepted());
    QDropEvent drop(QPointF(5, 5), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(Window(), &drop);
  }

  // Pictures told apart by their width.
  std::string Picture(const std::string& name, int width) { return Write(Dir, name, fixtures::Direct15(width, 2)); }
  std::string Shown() {
    std::string caption = Caption();
    return caption.substr(0, caption.find('x', caption.find('(')));
  }
};

TEST_F(FilesTest, DroppedFilesAreAppendedAndTheFirstIsShown) {
  std::string one = Picture("one.tim", 11), two = Picture("two.tim", 12);
  std::string three = Picture("three.tim", 13), four = Picture("four.tim", 14), five = Picture("five.tim", 15);
  Start({one, two});
  EXPECT_TRUE(Window()->acceptDrops());
  Drop({three, four, five});
  EXPECT_EQ(FileCount, 5);
  EXPECT_EQ(FileList[2], three);
  EXPECT_EQ(FileList[4], five);
  EXPECT_EQ(FileIndex, 2);
  EXPECT_EQ(Shown(), "three.tim(13");
  Key(Qt::Key_Space);
  EXPECT_EQ(Shown(), "four.tim(14");
  Key(Qt::Key_Space);
  EXPECT_EQ(Shown(), "five.tim(15");
  Key(Qt::Key_Space, Qt::ShiftModifier);
  Key(Qt::Key_Space, Qt::ShiftModifier);
  Key(Qt::Key_Space, Qt::ShiftModifier);
  EXPECT_EQ(FileIndex, 1);
  EXPECT_EQ(Shown(), "two.tim(12");
}

TEST_F(FilesTest, DroppedPathsLongerThan255BytesArriveWhole) {
  std::string folder = Dir.Path(std::string(120, 'a') + "/" + std::string(120, 'b') + "/" + std::string(40, 'c'));
  std::filesystem::create_directories(folder);
  std::string path = folder + "/deep.tim";
  timgen::WriteBytes(path, timgen::EncodeTim(fixtures::Direct15(7, 3)));
  ASSERT_GT(path.size(), 300u);
  Start();
  Drop({path});
  EXPECT_EQ(FileList[0], path);
  EXPECT_EQ(Caption(), "deep.tim(7x3x15bit)x1");
  EXPECT_TRUE(Boxes.empty());
}

TEST_F(FilesTest, RejectedDroppedFileStaysCurrentUntilSpace) {
  std::string good = Picture("good.tim", 9);
  std::string bad = fixtures::WriteRaw(Dir, "notes.txt", {'x', 'y', 'z'});
  Start({good});
  Drop({bad, Picture("next.tim", 21)});
  EXPECT_EQ(BoxTexts(), std::vector<std::string>{"NOT TIMFILE!"});
  EXPECT_EQ(FileIndex, 1);
  EXPECT_EQ(Shown(), "good.tim(9");  // the previous picture stays
  Key(Qt::Key_Space);
  EXPECT_EQ(Shown(), "next.tim(21");
  Key(Qt::Key_Space, Qt::ShiftModifier);
  EXPECT_EQ(BoxTexts(), (std::vector<std::string>{"NOT TIMFILE!", "NOT TIMFILE!"}));  // it fails again
}

TEST_F(FilesTest, SpaceStopsAtBothEndsWithoutReading) {
  std::string a = Picture("a.tim", 5), b = Picture("b.tim", 6);
  Start({a, b});
  // Change the files on disk: a step that read them again would show it.
  Key(Qt::Key_Space, Qt::ShiftModifier);
  Picture("a.tim", 30);
  Key(Qt::Key_Space, Qt::ShiftModifier);
  EXPECT_EQ(FileIndex, 0);
  EXPECT_EQ(Shown(), "a.tim(5");
  Key(Qt::Key_Space);
  EXPECT_EQ(Shown(), "b.tim(6");
  Picture("b.tim", 31);
  Key(Qt::Key_Space);
  Key(Qt::Key_Space, Qt::ControlModifier);
  EXPECT_EQ(FileIndex, 1);
  EXPECT_EQ(Shown(), "b.tim(6");
}

TEST_F(FilesTest, SpaceWithASingleEntryDoesNothing) {
  Start({Picture("only.tim", 4)});
  Key(Qt::Key_Space);
  Key(Qt::Key_Space, Qt::ShiftModifier);
  EXPECT_EQ(FileIndex, 0);
  EXPECT_TRUE(Boxes.empty());
}

TEST_F(FilesTest, LoadAppendsTheChosenFileEveryTime) {
  std::string a = Picture("a.tim", 8);
  Start({Picture("first.tim", 3)});
  OpenAnswers = {a, a};
  Form1->LOAD1->Click();
  Form1->LOAD1->Click();
  EXPECT_EQ(OpenedWith, (std::vector<std::string>{"*.tim", "*.tim"}));  // the name box is reset each time
  EXPECT_EQ(FileCount, 3);
  EXPECT_EQ(FileList[1], a);
  EXPECT_EQ(FileList[2], a);
  EXPECT_EQ(FileIndex, 2);
  EXPECT_EQ(Shown(), "a.tim(8");
  Key(Qt::Key_Space, Qt::ShiftModifier);
  EXPECT_EQ(FileIndex, 1);
}

TEST_F(FilesTest, CancelledLoadChangesNothing) {
  Start({Picture("first.tim", 3)});
  Form1->LOAD1->Click();
  EXPECT_EQ(FileCount, 1);
  EXPECT_EQ(FileIndex, 0);
  EXPECT_EQ(Shown(), "first.tim(3");
}

TEST_F(FilesTest, LoadOfAMissingFileAddsItAndShowsTheIoError) {
  Start();
  OpenAnswers = {Dir.Path("FOO.TIM")};
  Form1->LOAD1->Click();
  EXPECT_EQ(FileCount, 1);
  EXPECT_EQ(BoxTexts(), std::vector<std::string>{"ﾌｧｲﾙが見つかりません."});
  EXPECT_EQ(Boxes[0].Kind, vcl::TBoxKind::Error);
}

TEST_F(FilesTest, TheListHoldsAtMost1025Entries) {
  std::string a = Picture("a.tim", 2);
  Start(std::vector<std::string>(1030, a));
  EXPECT_EQ(FileCount, MaxFiles);
  for (int i = 0; i < MaxFiles - 1; ++i) Key(Qt::Key_Space);
  EXPECT_EQ(FileIndex, MaxFiles - 1);
  Key(Qt::Key_Space);
  EXPECT_EQ(FileIndex, MaxFiles - 1);

  std::string extra = Picture("extra.tim", 3);
  Drop({extra});
  OpenAnswers = {extra};
  Form1->LOAD1->Click();
  EXPECT_EQ(FileCount, MaxFiles);
  EXPECT_EQ(FileIndex, MaxFiles - 1);
  EXPECT_EQ(Shown(), "a.tim(2");
}

TEST_F(FilesTest, ADropThatOverfillsTheListAddsWhatFits) {
  std::string a = Picture("a.tim", 2);
  Start(std::vector<std::string>(MaxFiles - 2, a));
  Drop({Picture("x.tim", 5), Picture("y.tim", 6), Picture("z.tim", 7)});
  EXPECT_EQ(FileCount, MaxFiles);
  EXPECT_EQ(FileIndex, MaxFiles - 2);
  EXPECT_EQ(Shown(), "x.tim(5");
  EXPECT_EQ(FileList[MaxFiles - 1], Dir.Path("y.tim"));
  Key(Qt::Key_Space);
  Key(Qt::Key_Space);
  EXPECT_EQ(Shown(), "y.tim(6");
}

// The real dialog: the name box, the file types, and the default extension,
// which finds the file whatever the case of its extension.
struct TTypedName : testutil::TNamedCase {
  std::vector<std::string> Files;  // in the folder
  const char* Typed;
  const char* Opened;  // the entry added
  bool Found;
};

class OpenDialogTest : public FilesTest, public ::testing::WithParamInterface<TTypedName> {};

TEST_P(OpenDialogTest, TypedNameTakesTheDefaultExtensionInAnyCase) {
  std::filesystem::current_path(Dir.Path());
  int width = 17;
  for (const std::string& name : GetParam().Files) Picture(name, width++);
  Start();
  vcl::DialogSeam().ExecuteOpen = nullptr;
  QString nameBox;
  QStringList types;
  QString suffix;
  QTimer::singleShot(100, [&] {
    auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
    if (!dialog) return;
    auto* edit = dialog->findChild<QLineEdit*>("fileNameEdit");
    nameBox = edit ? edit->text() : QString();
    types = dialog->nameFilters();
    suffix = dialog->defaultSuffix();
    if (edit) edit->setText(GetParam().Typed);
    static_cast<QDialog*>(dialog)->accept();
  });
  QTimer::singleShot(5000, [] {
    if (QWidget* w = QApplication::activeModalWidget()) w->close();
  });
  Form1->LOAD1->Click();
  EXPECT_EQ(nameBox, "*.tim");
  EXPECT_EQ(types, QStringList{"TIM file (*.tim *.TIM)"});
  EXPECT_EQ(suffix, "TIM");
  EXPECT_EQ(FileList[0], Dir.Path(GetParam().Opened));
  if (GetParam().Found) {
    EXPECT_EQ(Caption(), std::string(GetParam().Opened) + "(17x2x15bit)x1");
    EXPECT_TRUE(Boxes.empty());
  } else {
    EXPECT_EQ(BoxTexts(), std::vector<std::string>{"ﾌｧｲﾙが見つかりません."});
  }
}

INSTANTIATE_TEST_SUITE_P(
    Names, OpenDialogTest,
    ::testing::Values(TTypedName{{"UpperCase"}, {"FOO.TIM"}, "FOO", "FOO.TIM", true},
                      TTypedName{{"LowerCase"}, {"card8.tim"}, "card8", "card8.tim", true},
                      TTypedName{{"MixedCase"}, {"card8.Tim"}, "card8", "card8.Tim", true},
                      TTypedName{{"TypedExtension"}, {"card8.tim"}, "card8.TIM", "card8.tim", true},
                      TTypedName{{"ExactNameFirst"}, {"FOO.TIM", "FOO.tim"}, "FOO", "FOO.TIM", true},
                      TTypedName{{"NameKeepsItsCase"}, {"foo.tim"}, "FOO", "FOO.TIM", false}),
    testutil::TCaseName());

}  // namespace
