// The application object, the main window and the controls the viewer puts
// on it. No toolkit types appear here: the viewer sees only these classes.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vcl/Graphics.h"

namespace vcl {

// Modifier keys held during a key-down event.
using TShiftState = unsigned;
constexpr TShiftState ssShift = 1;
constexpr TShiftState ssAlt = 2;
constexpr TShiftState ssCtrl = 4;

// Key codes of the key-down event: letters and digits are their upper-case
// ASCII codes; the others the viewer needs are named here.
constexpr unsigned short VK_SPACE = 0x20;

struct TDropHandle;
using HDROP = TDropHandle*;

class TMenuItem {
public:
  TMenuItem();
  ~TMenuItem();
  void SetCaption(const std::string& caption);
  std::string Caption() const;
  void SetEnabled(bool enabled);
  bool Enabled() const;
  void Add(TMenuItem* item);  // makes this item a submenu
  void Click();               // what choosing the item does, through the error boundary
  std::function<void()> OnClick;

private:
  friend struct TNative;  // the toolkit side, vcl/QtInternal.h
  struct TImpl;
  std::unique_ptr<TImpl> Impl;
};

class TMainMenu {
public:
  void Add(TMenuItem* item);
  std::vector<TMenuItem*> Items;
};

class TForm;

// The image area: shows its picture scaled to its own size without
// smoothing (enlarging repeats pixels, reducing drops rows and columns).
class TImage {
public:
  explicit TImage(TForm* parent);
  ~TImage();
  void SetLeft(int left);
  void SetTop(int top);
  void SetWidth(int width);
  void SetHeight(int height);
  int Width() const;
  int Height() const;
  void SetStretch(bool stretch);
  TPicture* Picture();  // changes show at the next paint

private:
  friend struct TNative;  // the toolkit side, vcl/QtInternal.h
  struct TImpl;
  std::unique_ptr<TImpl> Impl;
};

class TForm {
public:
  TForm();
  virtual ~TForm();
  TForm(const TForm&) = delete;
  TForm& operator=(const TForm&) = delete;

  void SetCaption(const std::string& caption);
  std::string Caption() const;
  void SetBounds(int width, int height);  // outer size, at design time
  void SetClientWidth(int width);
  void SetClientHeight(int height);
  int ClientWidth() const;
  int ClientHeight() const;
  void SetMenu(TMainMenu* menu);
  HDC CanvasHandle();  // reference surface for CreateDIBitmap

  std::function<void()> OnCreate;
  std::function<void(unsigned short& key, TShiftState shift)> OnKeyDown;
  std::function<void(char& key)> OnKeyPress;
  std::function<void(HDROP drop)> OnDropFiles;  // after DragAcceptFiles(form, true)

  void DoCreate();  // runs OnCreate through the error boundary
  void Show();      // centred on the screen the first time

private:
  friend struct TNative;  // the toolkit side, vcl/QtInternal.h
  struct TImpl;
  std::unique_ptr<TImpl> Impl;
};

class TApplication {
public:
  // Takes the command line for the program before the toolkit starts, and
  // gives the toolkit none of it, so no argument is ever a toolkit option.
  void Initialize(int argc, char** argv);
  void SetTitle(const std::string& title);
  std::string Title() const;
  template <typename T>
  void CreateForm(T*& form) {
    form = new T();
    MainForm = form;
    form->DoCreate();
  }
  int Run();  // shows the main form and runs the message loop
  // The error box: stop icon, caption = title, text = message + ".".
  void ShowException(const std::string& message);

  TForm* MainForm = nullptr;

private:
  std::string TitleText;
};

extern TApplication Application;

// Runs an event handler; a failure that leaves it ends the handler and is
// shown in the error box, and the program goes on.
void HandleEvent(const std::function<void()>& handler);

}  // namespace vcl
