// main() for the tests that need the toolkit: one application object, on the
// offscreen platform unless the caller chose another.
#include <gtest/gtest.h>

#include <cstdlib>

#include "vcl/Forms.h"

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  ::testing::InitGoogleTest(&argc, argv);
  vcl::Application.Initialize(1, argv);
  vcl::Application.SetTitle("MORVIK");
  return RUN_ALL_TESTS();
}
