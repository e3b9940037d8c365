#include "rtl/CommandLine.h"

#include <gtest/gtest.h>

namespace {

TEST(CommandLineTest, ArgumentsAfterTheProgramName) {
  char program[] = "morvik";
  char first[] = "/data/BG.TIM";
  char second[] = "\x83\x5c.TIM";  // Shift-JIS bytes pass through untouched
  char* argv[] = {program, first, second, nullptr};
  rtl::SetCommandLine(3, argv);
  EXPECT_EQ(rtl::ParamCount(), 2);
  EXPECT_EQ(rtl::ParamStr(0), "morvik");
  EXPECT_EQ(rtl::ParamStr(1), "/data/BG.TIM");
  EXPECT_EQ(rtl::ParamStr(2), "\x83\x5c.TIM");
  EXPECT_EQ(rtl::ParamStr(3), "");
  EXPECT_EQ(rtl::ParamStr(-1), "");
}

TEST(CommandLineTest, ProgramAlone) {
  char program[] = "morvik";
  char* argv[] = {program, nullptr};
  rtl::SetCommandLine(1, argv);
  EXPECT_EQ(rtl::ParamCount(), 0);
  EXPECT_EQ(rtl::ParamStr(0), "morvik");
  EXPECT_EQ(rtl::ParamStr(1), "");
}

TEST(CommandLineTest, ArgumentsAreCopied) {
  char program[] = "morvik";
  char arg[] = "A.TIM";
  char* argv[] = {program, arg, nullptr};
  rtl::SetCommandLine(2, argv);
  arg[0] = 'B';
  EXPECT_EQ(rtl::ParamStr(1), "A.TIM");
}

TEST(CommandLineTest, NothingSet) {
  rtl::SetCommandLine(0, nullptr);
  EXPECT_EQ(rtl::ParamCount(), 0);
  EXPECT_EQ(rtl::ParamStr(0), "");
}

}  // namespace
