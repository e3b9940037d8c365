// Program start: title, main window, message loop.
#include <cstdio>
#include <cstring>

#include "rtl/Version.h"
#include "ui/Unit1.h"

int main(int argc, char** argv) {
  // Before the toolkit starts, so it needs no display. A file named
  // --version is opened as ./--version.
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("morvik %s\n", rtl::ProgramVersion());
    return 0;
  }
  vcl::Application.Initialize(argc, argv);
  vcl::Application.SetTitle("MORVIK");
  vcl::Application.CreateForm(Form1);
  return vcl::Application.Run();
}
