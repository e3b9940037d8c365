// The three path helpers: file-name part, folder part, extension change.
#include <gtest/gtest.h>

#include "rtl/CodePage.h"
#include "ui/PathUtils.h"

namespace {

struct TPathCase {
  int CodePage;
  std::string Path;
  std::string FileName;
  std::string Folder;
  std::string WithBmp;  // ChangeFileExt(path, ".BMP")
};

// Listed under the path, with bytes outside ASCII written as \xNN so that
// test names stay plain.
void PrintTo(const TPathCase& c, std::ostream* os) {
  static const char hex[] = "0123456789ABCDEF";
  *os << c.CodePage << " ";
  for (unsigned char b : c.Path) {
    if (b >= 0x20 && b < 0x7F)
      *os << static_cast<char>(b);
    else
      *os << "\\x" << hex[b >> 4] << hex[b & 15];
  }
}

class PathTest : public ::testing::TestWithParam<TPathCase> {
protected:
  void TearDown() override { rtl::SetAnsiCodePage(rtl::CP_UTF8); }
};

TEST_P(PathTest, SplitsAtTheLastSeparator) {
  const TPathCase& c = GetParam();
  rtl::SetAnsiCodePage(c.CodePage);
  EXPECT_EQ(ExtractFileName(c.Path), c.FileName);
  EXPECT_EQ(ExtractFilePath(c.Path), c.Folder);
  EXPECT_EQ(ChangeFileExt(c.Path, ".BMP"), c.WithBmp);
}

const int Utf8 = rtl::CP_UTF8;
// In code page 932 the character 表 is 95 5C: its trail byte is the code of "\".
const std::string Hyo = "\x95\x5C";

INSTANTIATE_TEST_SUITE_P(
    Paths, PathTest,
    ::testing::Values(
        // Separators of both platforms, and drive letters
        TPathCase{Utf8, "C:\\TIM\\BG.TIM", "BG.TIM", "C:\\TIM\\", "C:\\TIM\\BG.BMP"},
        TPathCase{Utf8, "/home/me/tex/BG.TIM", "BG.TIM", "/home/me/tex/", "/home/me/tex/BG.BMP"},
        TPathCase{Utf8, "A:PIC.TIM", "PIC.TIM", "A:", "A:PIC.BMP"},
        TPathCase{Utf8, "BG.TIM", "BG.TIM", "", "BG.BMP"},
        TPathCase{Utf8, "", "", "", ".BMP"},
        // Extension rules
        TPathCase{Utf8, "C:\\DATA\\PIC", "PIC", "C:\\DATA\\", "C:\\DATA\\PIC.BMP"},
        TPathCase{Utf8, "A.B.TIM", "A.B.TIM", "", "A.B.BMP"},
        TPathCase{Utf8, "/tex.d/PIC", "PIC", "/tex.d/", "/tex.d/PIC.BMP"},
        TPathCase{Utf8, "/tex/.hidden", ".hidden", "/tex/", "/tex/.BMP"},
        // Double-byte characters: a trail byte is never a separator or a dot
        TPathCase{932, "C:\\" + Hyo + "\\" + Hyo + ".TIM", Hyo + ".TIM", "C:\\" + Hyo + "\\", "C:\\" + Hyo + "\\" + Hyo + ".BMP"},
        TPathCase{932, "C:\\DIR\\A" + Hyo, "A" + Hyo, "C:\\DIR\\", "C:\\DIR\\A" + Hyo + ".BMP"},
        TPathCase{936, "x/\x81\x2E", "\x81\x2E", "x/", "x/\x81\x2E.BMP"},
        TPathCase{Utf8, "C:\\" + Hyo + ".TIM", ".TIM", "C:\\\x95\\", "C:\\\x95\\.BMP"},
        TPathCase{Utf8, "/テクスチャ/背景.TIM", "背景.TIM", "/テクスチャ/", "/テクスチャ/背景.BMP"}));

TEST(FileNamePart, IsCutAt255BytesWithoutSplittingACharacter) {
  rtl::SetAnsiCodePage(rtl::CP_UTF8);
  EXPECT_EQ(ExtractFileName("/d/" + std::string(300, 'a')), std::string(255, 'a'));
  std::string name;
  for (int i = 0; i < 100; ++i) name += "背";  // 3 bytes each
  EXPECT_EQ(ExtractFileName("/d/" + name), name.substr(0, 255));
  EXPECT_EQ(ExtractFileName("/d/a" + name).size(), 253u);  // 1 + 84 x 3
  rtl::SetAnsiCodePage(932);
  std::string sjis = "a";
  for (int i = 0; i < 200; ++i) sjis += Hyo;
  EXPECT_EQ(ExtractFileName(sjis).size(), 255u);
  EXPECT_EQ(ExtractFileName("b" + sjis).size(), 254u);
  rtl::SetAnsiCodePage(rtl::CP_UTF8);
}

}  // namespace
