// Message boxes and the file dialogs, with one seam through which tests can
// see what was shown and answer dialogs.
#pragma once

#include <functional>
#include <string>

namespace vcl {

// Modal box: caption = the application title, no icon, one OK button.
void ShowMessage(const std::string& text);

enum TOpenOption : unsigned { ofReadOnly = 1 };

class TOpenDialog {
public:
  std::string FileName;
  std::string Filter;      // "description|pattern" pairs
  std::string DefaultExt;  // added to a typed name that has none
  unsigned Options = 0;
  bool Execute();  // false when cancelled; FileName then holds the choice
};

class TSaveDialog {
public:
  std::string FileName;
  std::string InitialDir;
  bool Execute();  // asks before an existing file is replaced
};

enum class TBoxKind { Message, Error };

struct TDialogSeam {
  std::function<void(TBoxKind kind, const std::string& caption, const std::string& text)> ShowBox;
  std::function<bool(TOpenDialog& dialog)> ExecuteOpen;
  std::function<bool(TSaveDialog& dialog)> ExecuteSave;
};

// Empty functions mean the real boxes and dialogs.
TDialogSeam& DialogSeam();

}  // namespace vcl
