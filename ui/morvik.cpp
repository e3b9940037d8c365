// Program start: title, main window, message loop.
#include "ui/Unit1.h"

int main(int argc, char** argv) {
  vcl::Application.Initialize(argc, argv);
  vcl::Application.SetTitle("MORVIK");
  vcl::Application.CreateForm(Form1);
  return vcl::Application.Run();
}
