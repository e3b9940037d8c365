#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>

#include "vcl/QtInternal.h"

namespace vcl {

namespace {

QWidget* DialogParent() {
  if (!Application.MainForm) return nullptr;
  QWidget* window = NativeWindow(*Application.MainForm);
  return window->isVisible() ? window : nullptr;
}

// "description|pattern|description|pattern" as name filters. On this
// platform names differ by case, so each pattern is offered in both cases.
QStringList NameFilters(const std::string& filter) {
  QStringList parts = ToDisplay(filter).split('|');
  QStringList filters;
  for (int i = 0; i + 1 < parts.size(); i += 2) {
    QStringList patterns;
    for (const QString& p : parts[i + 1].split(';', Qt::SkipEmptyParts)) {
      for (const QString& variant : {p.toLower(), p.toUpper()})
        if (!patterns.contains(variant)) patterns << variant;
    }
    filters << parts[i] + " (" + patterns.join(' ') + ")";
  }
  return filters;
}

// The dialog adds the default extension as it is written, but here names
// differ by case: when the file so named is missing and the folder holds the
// same name with the extension in another case, that file is the one meant.
QString WithExtensionInAnyCase(const QString& chosen, const QString& extension) {
  const QFileInfo info(chosen);
  const QString name = info.fileName();
  if (extension.isEmpty() || info.exists() || !name.endsWith("." + extension, Qt::CaseInsensitive)) return chosen;
  const QString stem = name.left(name.size() - extension.size());
  const QDir folder = info.dir();
  for (const QString& entry : folder.entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name))
    if (entry.size() == name.size() && entry.startsWith(stem) && entry.endsWith(extension, Qt::CaseInsensitive))
      return folder.filePath(entry);
  return chosen;
}

}  // namespace

TDialogSeam& DialogSeam() {
  static TDialogSeam seam;
  return seam;
}

void QMessageBoxShow(TBoxKind kind, const std::string& caption, const std::string& text) {
  QString shown = ToDisplay(text);
  shown.replace("\r\n", "\n");
  QMessageBox box(kind == TBoxKind::Error ? QMessageBox::Critical : QMessageBox::NoIcon, ToDisplay(caption), shown,
                  QMessageBox::Ok, DialogParent());
  box.setTextFormat(Qt::PlainText);
  box.exec();
}

void ShowMessage(const std::string& text) {
  TDialogSeam& seam = DialogSeam();
  if (seam.ShowBox)
    seam.ShowBox(TBoxKind::Message, Application.Title(), text);
  else
    QMessageBoxShow(TBoxKind::Message, Application.Title(), text);
}

bool TOpenDialog::Execute() {
  TDialogSeam& seam = DialogSeam();
  if (seam.ExecuteOpen) return seam.ExecuteOpen(*this);
  // Made on first use, not at start-up; the toolkit's own dialog, so that it
  // behaves the same on every desktop.
  QFileDialog dialog(DialogParent());
  dialog.setOption(QFileDialog::DontUseNativeDialog);
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  dialog.setFileMode(QFileDialog::AnyFile);  // a typed name need not exist
  dialog.setNameFilters(NameFilters(Filter));
  dialog.setDefaultSuffix(ToDisplay(DefaultExt));
  dialog.selectFile(ToFileName(FileName));
  dialog.setObjectName("OpenDialog");
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return false;
  FileName = FromFileName(WithExtensionInAnyCase(dialog.selectedFiles().first(), dialog.defaultSuffix()));
  return true;
}

bool TSaveDialog::Execute() {
  TDialogSeam& seam = DialogSeam();
  if (seam.ExecuteSave) return seam.ExecuteSave(*this);
  QFileDialog dialog(DialogParent());
  dialog.setOption(QFileDialog::DontUseNativeDialog);
  dialog.setAcceptMode(QFileDialog::AcceptSave);  // asks before replacing a file
  dialog.setFileMode(QFileDialog::AnyFile);
  if (!InitialDir.empty()) dialog.setDirectory(ToFileName(InitialDir));
  dialog.selectFile(ToFileName(FileName));
  dialog.setObjectName("SaveDialog");
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return false;
  FileName = FromFileName(dialog.selectedFiles().first());
  return true;
}

}  // namespace vcl
