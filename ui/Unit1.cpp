#include "ui/Unit1.h"

#include "decode/Bitmap.h"
#include "decode/TimFile.h"
#include "rtl/CommandLine.h"
#include "ui/PathUtils.h"
#include "vcl/Windows.h"

using namespace vcl;
using decode::ImageState;

std::string FileList[MaxFiles];
int FileCount = 0;
int FileIndex = 0;
int ZoomStep = 2;

const char* const DepthLabel[4] = {"x4bit)", "x8bit)", "x15bit)", "x24bit)"};
const char* const ZoomLabel[6] = {"x0.25", "x0.5", "x1", "x2", "x3", "x4"};
const int ZoomPercent[6] = {25, 50, 100, 200, 300, 400};

TForm1* Form1 = nullptr;

namespace {

constexpr unsigned AllFiles = 0xFFFFFFFFu;

// Appends a path unless the list is full; the list never grows past its last entry.
bool AddFile(const std::string& path) {
  if (FileCount >= MaxFiles) return false;
  FileList[FileCount++] = path;
  return true;
}

std::unique_ptr<TMenuItem> MenuItem(const char* caption, bool enabled, std::function<void()> onClick) {
  auto item = std::make_unique<TMenuItem>();
  item->SetCaption(caption);
  item->SetEnabled(enabled);
  item->OnClick = std::move(onClick);
  return item;
}

// Releases a drawing surface and the bitmap selected into it when
// DrawPicture ends, also when it ends with a failure.
struct TSurfaceGuard {
  HDC Surface = nullptr;
  HBITMAP Display = nullptr;
  HBITMAP Previous = nullptr;
  ~TSurfaceGuard() {
    if (Surface) {
      SelectObject(Surface, Previous);
      DeleteDC(Surface);
    }
    if (Display) DeleteObject(Display);
  }
};

}  // namespace

TForm1::TForm1() {
  SetCaption("MORVIK");
  SetBounds(178, 194);

  Image1 = std::make_unique<TImage>(this);
  Image1->SetLeft(0);
  Image1->SetTop(0);
  Image1->SetWidth(81);
  Image1->SetHeight(105);
  Image1->SetStretch(true);

  FILE1 = MenuItem("FILE", true, nullptr);
  LOAD1 = MenuItem("LOAD", true, [this] { LOAD1Click(); });
  EXIT1 = MenuItem("EXIT", true, [this] { EXIT1Click(); });
  Edit1 = MenuItem("Edit", true, nullptr);
  K1 = MenuItem("壁紙にする", false, [this] { K1Click(); });
  K2 = MenuItem("コピー", false, [this] { K2Click(); });
  info1 = MenuItem("info", true, [this] { info1Click(); });
  Version1 = MenuItem("Version", true, [this] { Version1Click(); });
  FILE1->Add(LOAD1.get());
  FILE1->Add(EXIT1.get());
  Edit1->Add(K1.get());
  Edit1->Add(K2.get());
  MainMenu1 = std::make_unique<TMainMenu>();
  for (TMenuItem* item : {FILE1.get(), Edit1.get(), info1.get(), Version1.get()}) MainMenu1->Add(item);
  SetMenu(MainMenu1.get());

  OpenDialog1 = std::make_unique<TOpenDialog>();
  OpenDialog1->Filter = "TIM file|*.tim";
  OpenDialog1->DefaultExt = "TIM";
  OpenDialog1->Options = ofReadOnly;
  SaveDialog1 = std::make_unique<TSaveDialog>();

  OnCreate = [this] { FormCreate(); };
  OnKeyDown = [this](unsigned short& key, TShiftState shift) { FileChange(key, shift); };
  OnKeyPress = [this](char& key) { KeyPress(key); };
  OnDropFiles = [this](HDROP drop) { FilesDropped(drop); };
}

void TForm1::FormCreate() {
  DragAcceptFiles(this, true);
  FileIndex = 0;
  FileCount = 0;
  ZoomStep = 2;
  for (int i = 1; i <= rtl::ParamCount(); ++i) AddFile(rtl::ParamStr(i));
  if (FileCount > 0) LoadCurrentFile();
}

void TForm1::LoadCurrentFile() {
  if (decode::ReadTimFile(FileList[FileIndex]) == decode::TReadResult::NotTim) {
    ShowMessage("NOT TIMFILE!");
    return;
  }
  K1->SetEnabled(true);
  K2->SetEnabled(true);
  DrawPicture();
}

void TForm1::DrawPicture() {
  const int width = ImageState.PicWidth;
  const int height = ImageState.PicHeight;
  SetCaption(ExtractFileName(FileList[FileIndex]) + "(" + std::to_string(width) + "x" + std::to_string(height) +
             DepthLabel[ImageState.PixelMode & 3] + ZoomLabel[ZoomStep]);

  decode::TDib dib = decode::BuildBitmap(ImageState);
  TSurfaceGuard guard;
  guard.Display = CreateDIBitmap(CanvasHandle(), dib.Header.get(), CBM_INIT, dib.Pixels.get(), dib.Header.get(),
                                 DIB_RGB_COLORS);
  guard.Surface = CreateCompatibleDC(CanvasHandle());
  guard.Previous = SelectObject(guard.Surface, guard.Display);

  const int percent = ZoomPercent[ZoomStep];
  const int shownWidth = percent * width / 100;
  const int shownHeight = percent * height / 100;
  Image1->SetHeight(shownHeight);
  Image1->SetWidth(shownWidth);
  SetClientHeight(shownHeight);
  SetClientWidth(shownWidth);

  {
    TBitmap bitmap;
    bitmap.SetWidth(width);
    bitmap.SetHeight(height);
    BitBlt(bitmap.CanvasHandle(), 0, 0, width, height, guard.Surface, 0, 0, SRCCOPY);
    Image1->Picture()->Assign(bitmap);
  }

  SetClientHeight(shownHeight);
  SetClientWidth(shownWidth);
}

void TForm1::KeyPress(char& Key) {
  if (Key == '+') {
    if (ZoomStep < 5) ++ZoomStep;
    DrawPicture();
  } else if (Key == '-') {
    if (ZoomStep > 0) --ZoomStep;
    DrawPicture();
  }
}

void TForm1::FileChange(unsigned short& Key, TShiftState Shift) {
  if (Key == VK_SPACE) {
    if (Shift == ssShift) {
      if (FileIndex > 0) {
        --FileIndex;
        LoadCurrentFile();
      }
    } else if (FileIndex < FileCount - 1) {
      ++FileIndex;
      LoadCurrentFile();
    }
    return;
  }
  if (Shift != ssCtrl) return;
  if (Key == 'S')
    SaveBitmap();
  else if (Key == 'C')
    K2Click();
}

void TForm1::LOAD1Click() {
  OpenDialog1->FileName = "*.tim";
  if (!OpenDialog1->Execute()) return;
  if (!AddFile(OpenDialog1->FileName)) return;  // the list is full
  FileIndex = FileCount - 1;
  LoadCurrentFile();
}

void TForm1::FilesDropped(HDROP Drop) {
  const unsigned count = DragQueryFileA(Drop, AllFiles, nullptr, 0);
  const int first = FileCount;
  for (unsigned a = 0; a < count; ++a) {
    // Each path is fetched whole, however long it is.
    std::string path(DragQueryFileA(Drop, a, nullptr, 0), '\0');
    DragQueryFileA(Drop, a, path.data(), static_cast<unsigned>(path.size() + 1));
    if (!AddFile(path)) break;
  }
  DragFinish(Drop);
  if (FileCount == first) return;  // the list was already full
  FileIndex = first;
  LoadCurrentFile();
}

void TForm1::SaveBitmap() {
  const std::string& current = FileList[FileIndex];
  SaveDialog1->FileName = ChangeFileExt(ExtractFileName(current), ".BMP");
  SaveDialog1->InitialDir = ExtractFilePath(current);
  if (!SaveDialog1->Execute()) return;
  TPicture* picture = Image1->Picture();
  if (picture->Empty()) return;  // nothing shown yet: there is nothing to write
  picture->Bitmap()->SaveToFile(SaveDialog1->FileName);
}

void TForm1::K2Click() {
  TPicture* picture = Image1->Picture();
  if (!picture->Empty()) ClipboardAssign(*picture->Bitmap());
}

void TForm1::K1Click() {
  TPicture* picture = Image1->Picture();
  if (picture->Empty()) return;  // a picture with no pixels: nothing to write, as for Ctrl+S
  std::string folder(GetWindowsDirectoryA(nullptr, 0), '\0');
  GetWindowsDirectoryA(folder.data(), static_cast<unsigned>(folder.size() + 1));
  std::string path = folder + "/MORVIK.bmp";
  picture->Bitmap()->SaveToFile(path);
  SystemParametersInfoA(SPI_SETDESKWALLPAPER, 0, path.data(), SPIF_UPDATEINIFILE);
}

void TForm1::info1Click() {
  const struct {
    const char* Label;
    unsigned Value;
  } rows[] = {
      {"PX = ", ImageState.PX}, {"PY = ", ImageState.PY}, {"PW = ", ImageState.PW}, {"PH = ", ImageState.PH},
      {"CX = ", ImageState.CX}, {"CY = ", ImageState.CY}, {"CW = ", ImageState.CW}, {"CH = ", ImageState.CH},
  };
  std::string text = FileList[FileIndex];
  for (const auto& row : rows) text += std::string("\r\n") + row.Label + std::to_string(row.Value);
  ShowMessage(text + "\r\n");
}

void TForm1::Version1Click() { ShowMessage("MORVIK Ver0.30"); }

void TForm1::EXIT1Click() { PostQuitMessage(0); }
