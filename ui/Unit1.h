// The viewer's one window, its handlers, and the state every command shares.
#pragma once

#include <memory>
#include <string>

#include "vcl/Dialogs.h"
#include "vcl/Forms.h"

constexpr int MaxFiles = 1025;

// Viewer state, for the whole run.
extern std::string FileList[MaxFiles];  // every path given, in the order given
extern int FileCount;
extern int FileIndex;  // the entry last opened, or being opened
extern int ZoomStep;   // index into ZoomPercent; 2 = 100 %

extern const char* const DepthLabel[4];
extern const char* const ZoomLabel[6];
extern const int ZoomPercent[6];

class TForm1 : public vcl::TForm {
public:
  TForm1();

  std::unique_ptr<vcl::TImage> Image1;
  std::unique_ptr<vcl::TMainMenu> MainMenu1;
  std::unique_ptr<vcl::TMenuItem> FILE1, LOAD1, EXIT1, Edit1, K1, K2, info1, Version1;
  std::unique_ptr<vcl::TOpenDialog> OpenDialog1;
  std::unique_ptr<vcl::TSaveDialog> SaveDialog1;

  void FormCreate();
  void LoadCurrentFile();
  void DrawPicture();
  void FileChange(unsigned short& Key, vcl::TShiftState Shift);
  void KeyPress(char& Key);
  void FilesDropped(vcl::HDROP Drop);
  void SaveBitmap();
  void LOAD1Click();
  void EXIT1Click();
  void K1Click();
  void K2Click();
  void info1Click();
  void Version1Click();
};

extern TForm1* Form1;
