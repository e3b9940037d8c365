// Saving the picture as BMP, copying it, and making it the wallpaper. This
// binary runs with its own XDG folders and the keyfile GSettings backend.
#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QFileDialog>
#include <QImage>
#include <QMessageBox>
#include <QTimer>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/ViewerHarness.h"

namespace {

using fixtures::Write;

// One home for each test program: CTest runs the cases side by side, and
// each clears its folders as it starts.
const std::string Home = EXPORT_HOME "/" + std::to_string(getpid());
const struct TRemoveHome {
  ~TRemoveHome() { std::filesystem::remove_all(Home); }
} RemoveHome;

// Before main(), so that nothing has looked at the user's folders yet.
const bool OwnHome = [] {
  setenv("GSETTINGS_BACKEND", "keyfile", 1);
  setenv("XDG_DATA_HOME", (Home + "/data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (Home + "/config").c_str(), 1);
  // No session bus: the wallpaper must not reach a desktop the tests run on.
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  std::filesystem::create_directories(Home + "/runtime");
  std::filesystem::permissions(Home + "/runtime", std::filesystem::perms::owner_all);
  setenv("XDG_RUNTIME_DIR", (Home + "/runtime").c_str(), 1);
  return true;
}();

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class ExportTest : public ViewerTest {
protected:
  // A 6 x 4 picture with every pixel different.
  std::string Sample(const std::string& name = "BG.TIM") { return Write(Dir, name, fixtures::Direct15(6, 4, 9)); }

  static void ExpectSamplePixels(const QImage& image) {
    ASSERT_EQ(image.size(), QSize(6, 4));
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 6; ++x)
        ASSERT_EQ(image.pixel(x, y) & 0xFFFFFF,
                  qRgb(fixtures::Scale5(x), fixtures::Scale5(y), fixtures::Scale5(9)) & 0xFFFFFF)
            << x << "," << y;
  }
};

// ---- save

TEST_F(ExportTest, SaveWritesTheNaturalSizeWhateverTheZoom) {
  Start({Sample()});
  for (int i = 0; i < 3; ++i) Type('+');
  ASSERT_EQ(ImageSize(), QSize(24, 16));
  SaveAnswers = {Dir.Path("out")};
  Key(Qt::Key_S, Qt::ControlModifier);
  EXPECT_TRUE(Boxes.empty());
  ASSERT_TRUE(std::filesystem::exists(Dir.Path("out")));  // the name exactly as chosen
  QImage saved(QString::fromStdString(Dir.Path("out")), "BMP");
  ExpectSamplePixels(saved);
  EXPECT_EQ(saved.depth() == 32 || saved.depth() == 24, true);
  std::string bytes = ReadText(Dir.Path("out"));
  EXPECT_EQ(static_cast<unsigned char>(bytes[28]), 24u);  // bits per pixel
}

struct TProposal : testutil::TNamedCase {
  std::vector<std::string> Args;
  std::string FileName;
  std::string Folder;
};

class ProposalTest : public ExportTest, public ::testing::WithParamInterface<TProposal> {};

TEST_P(ProposalTest, NameAndFolderComeFromTheCurrentPath) {
  Start(GetParam().Args);
  Boxes.clear();
  Key(Qt::Key_S, Qt::ControlModifier);
  ASSERT_EQ(SavedWith.size(), 1u);
  EXPECT_EQ(SavedWith[0].first, GetParam().FileName);
  EXPECT_EQ(SavedWith[0].second, GetParam().Folder);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, ProposalTest,
    ::testing::Values(TProposal{"WindowsPath", {"C:\\TIM\\BG.TIM"}, "BG.BMP", "C:\\TIM\\"},
                      TProposal{"NoExtension", {"C:\\DATA\\PIC"}, "PIC.BMP", "C:\\DATA\\"},
                      TProposal{"TwoDots", {"A.B.TIM"}, "A.B.BMP", ""},
                      TProposal{"LinuxPath", {"/home/me/tex/BG.TIM"}, "BG.BMP", "/home/me/tex/"},
                      TProposal{"NothingLoaded", {}, ".BMP", ""}),
    testutil::TCaseName());

TEST_F(ExportTest, SaveAndCopyBeforeAnyPictureLeaveNoTrace) {
  QApplication::clipboard()->setText("keep me");
  Start();
  Type('+');  // draws the empty picture
  SaveAnswers = {Dir.Path("empty.bmp")};
  Key(Qt::Key_S, Qt::ControlModifier);
  Key(Qt::Key_C, Qt::ControlModifier);
  EXPECT_FALSE(std::filesystem::exists(Dir.Path("empty.bmp")));
  EXPECT_EQ(QApplication::clipboard()->text(), "keep me");
  EXPECT_TRUE(Boxes.empty());
}

TEST_F(ExportTest, SaveThatCannotCreateTheFileShowsTheErrorAndKeepsTheOldFile) {
  Start({Sample()});
  std::string blocked = Dir.Path("plain-file/BG.BMP");  // a file where a folder should be
  fixtures::WriteRaw(Dir, "plain-file", {'o', 'l', 'd'});
  SaveAnswers = {blocked};
  Key(Qt::Key_S, Qt::ControlModifier);
  EXPECT_EQ(BoxTexts(), std::vector<std::string>{"ﾌｧｲﾙ " + blocked + " を作成できません."});
  EXPECT_EQ(Boxes[0].Kind, vcl::TBoxKind::Error);
  EXPECT_EQ(ReadText(Dir.Path("plain-file")), "old");
}

TEST_F(ExportTest, SaveIntoAReadOnlyFolderKeepsTheOldFile) {
  if (geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  Start({Sample()});
  std::filesystem::create_directory(Dir.Path("ro"));
  std::string target = fixtures::WriteRaw(Dir, "ro/BG.BMP", {'o', 'l', 'd'});
  std::filesystem::permissions(Dir.Path("ro"), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  SaveAnswers = {target};
  Key(Qt::Key_S, Qt::ControlModifier);
  std::filesystem::permissions(Dir.Path("ro"), std::filesystem::perms::owner_all);
  EXPECT_EQ(BoxTexts(), std::vector<std::string>{"ﾌｧｲﾙ " + target + " を作成できません."});
  EXPECT_EQ(ReadText(target), "old");
}

// A write that stops part-way (as on a full disk) is an error, and the file
// that was there before is left as it was.
TEST_F(ExportTest, WriteFailingPartWayIsReportedAndKeepsTheOldFile) {
  Start({Write(Dir, "big.tim", fixtures::Direct15(200, 200))});
  std::string target = fixtures::WriteRaw(Dir, "big.bmp", {'o', 'l', 'd'});
  SaveAnswers = {target};
  {
    testutil::TFileSizeLimit limit(4096);
    Key(Qt::Key_S, Qt::ControlModifier);
  }
  EXPECT_EQ(BoxTexts(), std::vector<std::string>{"ﾌｧｲﾙ " + target + " を作成できません."});
  EXPECT_EQ(ReadText(target), "old");
  for (const auto& entry : std::filesystem::directory_iterator(Dir.Path()))
    EXPECT_EQ(entry.path().string().find("big.bmp."), std::string::npos) << "temporary left behind: " << entry.path();
}

// The real save dialog asks before it replaces a file.
TEST_F(ExportTest, RealSaveDialogAsksBeforeReplacingAFile) {
  std::string sample = Sample();
  std::string existing = fixtures::WriteRaw(Dir, "BG.BMP", {'o', 'l', 'd'});
  Start({sample});
  vcl::DialogSeam().ExecuteSave = nullptr;
  QString proposed, asked;
  QTimer::singleShot(100, [&] {
    auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
    if (!dialog) return;
    proposed = dialog->selectedFiles().value(0);
    QTimer::singleShot(100, [&, dialog] {
      if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
        asked = box->text();
        box->button(QMessageBox::No)->click();
      }
      dialog->reject();
    });
    static_cast<QDialog*>(dialog)->accept();
  });
  QTimer::singleShot(5000, [] {
    if (QWidget* w = QApplication::activeModalWidget()) w->close();
  });
  Key(Qt::Key_S, Qt::ControlModifier);
  EXPECT_EQ(proposed, QString::fromStdString(existing));
  EXPECT_FALSE(asked.isEmpty());
  EXPECT_EQ(ReadText(existing), "old");
}

// ---- copy

TEST_F(ExportTest, CopyPutsTheNaturalSizePictureOnTheClipboard) {
  Start({Sample()});
  Type('+');
  Form1->K2->Click();
  ExpectSamplePixels(QApplication::clipboard()->image());
  QApplication::clipboard()->clear();
  Key(Qt::Key_C, Qt::ControlModifier);
  ExpectSamplePixels(QApplication::clipboard()->image());
}

// ---- wallpaper

class WallpaperTest : public ExportTest {
protected:
  void SetUp() override {
    ExportTest::SetUp();
    ASSERT_TRUE(OwnHome);
    DataHome = Home + "/data";
    ConfigHome = Home + "/config";
    std::filesystem::remove_all(DataHome);
    std::filesystem::remove_all(ConfigHome);
  }
  std::string Wallpaper() { return DataHome + "/backgrounds/MORVIK.bmp"; }
  std::string Settings() { return ReadText(ConfigHome + "/glib-2.0/settings/keyfile"); }
  std::string DataHome, ConfigHome;
};

TEST_F(WallpaperTest, WritesTheFileAndPointsTheDesktopSettingAtIt) {
  std::string first = Sample("one.tim");
  std::string second = Write(Dir, "two.tim", fixtures::Direct15(3, 3));
  Start({first, second});
  Type('+');
  Form1->K1->Click();
  EXPECT_TRUE(Boxes.empty());
  ExpectSamplePixels(QImage(QString::fromStdString(Wallpaper()), "BMP"));
  std::string uri = "'file://" + Wallpaper() + "'";
  std::string settings = Settings();
  EXPECT_NE(settings.find("[org/gnome/desktop/background]"), std::string::npos) << settings;
  EXPECT_NE(settings.find("picture-uri=" + uri), std::string::npos) << settings;
  EXPECT_NE(settings.find("picture-uri-dark=" + uri), std::string::npos) << settings;

  Key(Qt::Key_Space);
  Form1->K1->Click();
  EXPECT_EQ(QImage(QString::fromStdString(Wallpaper()), "BMP").size(), QSize(3, 3));  // the same file, replaced
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(DataHome + "/backgrounds"),
                          std::filesystem::directory_iterator()), 1);
}

// As for Ctrl+S: a loaded picture with no pixels writes nothing and reports nothing.
TEST_F(WallpaperTest, PictureWithNoPixelsWritesNothing) {
  Start({Write(Dir, "no-width.tim", fixtures::Direct15(0, 4)), Write(Dir, "no-rows.tim", fixtures::Direct15(4, 0))});
  for (const char* caption : {"no-width.tim(0x4x15bit)x1", "no-rows.tim(4x0x15bit)x1"}) {
    ASSERT_EQ(Caption(), caption);
    ASSERT_TRUE(Form1->K1->Enabled());
    Form1->K1->Click();
    Key(Qt::Key_Space);
  }
  EXPECT_TRUE(Boxes.empty());
  EXPECT_FALSE(std::filesystem::exists(DataHome + "/backgrounds"));
  EXPECT_EQ(Settings().find("picture-uri"), std::string::npos);
}

TEST_F(WallpaperTest, FileThatCannotBeWrittenLeavesTheSettingAlone) {
  Start({Sample()});
  std::filesystem::create_directories(Wallpaper());  // a folder in the file's place
  Form1->K1->Click();
  EXPECT_EQ(BoxTexts(), std::vector<std::string>{"ﾌｧｲﾙ " + Wallpaper() + " を作成できません."});
  EXPECT_EQ(Settings().find("picture-uri"), std::string::npos);
}

}  // namespace
