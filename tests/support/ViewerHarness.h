// Starts the real viewer window for a test, on the offscreen platform, with
// every message box and dialog answered through the component layer's seam.
#pragma once

#include <gtest/gtest.h>

#include <QTest>
#include <QWidget>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "decode/TimFile.h"
#include "rtl/CommandLine.h"
#include "tests/support/TimFixtures.h"
#include "ui/Unit1.h"
#include "vcl/Dialogs.h"
#include "vcl/QtInternal.h"

struct TShownBox {
  vcl::TBoxKind Kind;
  std::string Caption;
  std::string Text;
  bool WindowVisible;  // whether the main window was on screen when the box came
};

class ViewerTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::memset(static_cast<void*>(&decode::ImageState), 0, sizeof decode::ImageState);
    for (std::string& entry : FileList) entry.clear();
    vcl::TDialogSeam& seam = vcl::DialogSeam();
    seam.ShowBox = [this](vcl::TBoxKind kind, const std::string& caption, const std::string& text) {
      Boxes.push_back({kind, caption, text, Form1 && vcl::NativeWindow(*Form1)->isVisible()});
    };
    seam.ExecuteOpen = [this](vcl::TOpenDialog& dialog) {
      OpenedWith.push_back(dialog.FileName);
      if (OpenAnswers.empty()) return false;
      dialog.FileName = OpenAnswers.front();
      OpenAnswers.erase(OpenAnswers.begin());
      return true;
    };
    seam.ExecuteSave = [this](vcl::TSaveDialog& dialog) {
      SavedWith.push_back({dialog.FileName, dialog.InitialDir});
      if (SaveAnswers.empty()) return false;
      dialog.FileName = SaveAnswers.front();
      SaveAnswers.erase(SaveAnswers.begin());
      return true;
    };
  }

  void TearDown() override {
    delete Form1;
    Form1 = nullptr;
    vcl::Application.MainForm = nullptr;
    vcl::DialogSeam() = {};
  }

  // The program start with these command-line arguments, up to showing the window.
  void Start(const std::vector<std::string>& args = {}, bool show = true) {
    std::vector<std::string> words = {"morvik"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    rtl::SetCommandLine(static_cast<int>(argv.size()), argv.data());
    vcl::Application.CreateForm(Form1);
    if (show) {
      Form1->Show();
      ASSERT_TRUE(QTest::qWaitForWindowExposed(Window()));
    }
  }

  QWidget* Window() { return vcl::NativeWindow(*Form1); }

  void Key(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) { QTest::keyClick(Window(), key, modifiers); }
  void Type(char c) { QTest::keyClick(Window(), c); }

  // Every item of the bar is on it, none behind the bar's button for the
  // items that do not fit.
  bool WholeMenuBarShown() {
    QMenuBar* bar = vcl::NativeWindow(*Form1)->MenuBar;
    auto* overflow = bar->findChild<QWidget*>("qt_menubar_ext_button");
    if (overflow && !overflow->isHidden()) return false;
    for (QAction* action : bar->actions())
      if (!bar->rect().contains(bar->actionGeometry(action))) return false;
    return bar->actions().size() == 4;
  }

  std::string Caption() { return Form1->Caption(); }
  QSize ImageSize() { return {Form1->Image1->Width(), Form1->Image1->Height()}; }
  std::vector<std::string> BoxTexts() {
    std::vector<std::string> texts;
    for (const TShownBox& b : Boxes) texts.push_back(b.Text);
    return texts;
  }

  fixtures::TTempDir Dir;
  std::vector<TShownBox> Boxes;
  std::vector<std::string> OpenAnswers;
  std::vector<std::string> OpenedWith;
  std::vector<std::string> SaveAnswers;
  std::vector<std::pair<std::string, std::string>> SavedWith;
};
