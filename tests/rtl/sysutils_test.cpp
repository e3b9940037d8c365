#include "rtl/SysUtils.h"

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/TestSupport.h"

namespace {

struct TMessageCase : testutil::TNamedCase {
  int Code;
  const char* Message;
};

class IOErrorMessageTest : public ::testing::TestWithParam<TMessageCase> {};

TEST_P(IOErrorMessageTest, TextForCode) {
  const TMessageCase& c = GetParam();
  EXPECT_EQ(rtl::IOErrorMessage(c.Code), c.Message);
  rtl::EInOutError error(c.Code);
  EXPECT_EQ(error.ErrorCode, c.Code);
  EXPECT_EQ(error.Message(), c.Message);
}

INSTANTIATE_TEST_SUITE_P(Codes, IOErrorMessageTest,
                         ::testing::Values(
                             // The classic codes with texts of their own
                             TMessageCase{{"Code2"}, 2, "ﾌｧｲﾙが見つかりません"},
                             TMessageCase{{"Code3"}, 3, "不正なﾌｧｲﾙ名です"},
                             TMessageCase{{"Code4"}, 4, "ｵｰﾌﾟﾝしたﾌｧｲﾙが多すぎます"},
                             TMessageCase{{"Code5"}, 5, "ﾌｧｲﾙへのｱｸｾｽが拒否されました"},
                             // Everything else by number (32: a file locked by another program)
                             TMessageCase{{"Code1"}, 1, "I/O ｴﾗｰ (1)"},
                             TMessageCase{{"Code6"}, 6, "I/O ｴﾗｰ (6)"},
                             TMessageCase{{"Code32"}, 32, "I/O ｴﾗｰ (32)"},
                             TMessageCase{{"Code0"}, 0, "I/O ｴﾗｰ (0)"},
                             TMessageCase{{"CodeMinus1"}, -1, "I/O ｴﾗｰ (-1)"}),
                         testutil::TCaseName());

TEST(ExceptionTest, CreateErrorNamesThePath) {
  rtl::EFCreateError error("/home/user/My Pictures/BG.bmp");
  EXPECT_EQ(error.Message(), "ﾌｧｲﾙ /home/user/My Pictures/BG.bmp を作成できません");
  // A path that itself holds "%s" is not taken as a second placeholder.
  EXPECT_EQ(rtl::EFCreateError("a%sb").Message(), "ﾌｧｲﾙ a%sb を作成できません");
}

TEST(ExceptionTest, OutOfMemoryText) {
  EXPECT_EQ(rtl::EOutOfMemory().Message(), "ﾒﾓﾘが足りません");
  EXPECT_STREQ(rtl::SOutOfMemory, "ﾒﾓﾘが足りません");
}

TEST(ExceptionTest, AllAreRtlExceptions) {
  // The error box catches the one base type.
  EXPECT_THROW(throw rtl::EInOutError(2), rtl::Exception);
  EXPECT_THROW(throw rtl::EOutOfMemory(), rtl::Exception);
  EXPECT_THROW(throw rtl::EFCreateError("x"), rtl::Exception);
}

// errno values that do not depend on which folders exist.
struct TErrnoCase : testutil::TNamedCase {
  int Err;
  int Code;
};

class SystemErrorCodeTest : public ::testing::TestWithParam<TErrnoCase> {};

TEST_P(SystemErrorCodeTest, MapsErrno) {
  EXPECT_EQ(rtl::SystemErrorCode(GetParam().Err, "/any/where"), GetParam().Code);
}

INSTANTIATE_TEST_SUITE_P(Errno, SystemErrorCodeTest,
                         ::testing::Values(
                             // A path through something that is not a folder
                             TErrnoCase{{"ENOTDIR"}, ENOTDIR, 3},
                             // Too many open files, for the process or the system
                             TErrnoCase{{"EMFILE"}, EMFILE, 4}, TErrnoCase{{"ENFILE"}, ENFILE, 4},
                             // Refused access, a folder where a file was expected
                             TErrnoCase{{"EACCES"}, EACCES, 5}, TErrnoCase{{"EPERM"}, EPERM, 5}, TErrnoCase{{"EISDIR"}, EISDIR, 5},
                             // Others keep their errno value
                             TErrnoCase{{"ENOSPC"}, ENOSPC, ENOSPC}, TErrnoCase{{"EROFS"}, EROFS, EROFS}, TErrnoCase{{"ENAMETOOLONG"}, ENAMETOOLONG, ENAMETOOLONG}),
                         testutil::TCaseName());

TEST(FileErrorTest, ErrnoWithoutAClassicCodeIsShownByItsNumber) {
  testutil::TTempFolder folder;
  struct {
    int Err;
    int Code;
    const char* Text;
  } cases[] = {
      {EACCES, 5, "ﾌｧｲﾙへのｱｸｾｽが拒否されました"},
      {ENOENT, 2, "ﾌｧｲﾙが見つかりません"},
      {EIO, EIO, "I/O ｴﾗｰ (5)"},  // the same number as a refused access, but not one
      {EINTR, EINTR, "I/O ｴﾗｰ (4)"},
      {ENOSPC, ENOSPC, "I/O ｴﾗｰ (28)"},
  };
  for (const auto& c : cases) {
    rtl::EInOutError e = rtl::FileError(c.Err, folder.Path("x.tim"));
    EXPECT_EQ(e.ErrorCode, c.Code) << c.Err;
    EXPECT_EQ(e.Message(), c.Text) << c.Err;
  }
}

TEST(SystemErrorCodeTest, MissingFileDependsOnItsFolder) {
  testutil::TTempFolder folder;
  EXPECT_EQ(rtl::SystemErrorCode(ENOENT, folder.Path("missing.tim")), 2);
  EXPECT_EQ(rtl::SystemErrorCode(ENOENT, folder.Path("no-folder/missing.tim")), 3);
  EXPECT_EQ(rtl::SystemErrorCode(ENOENT, "missing.tim"), 2);  // the current folder exists
}

}  // namespace
