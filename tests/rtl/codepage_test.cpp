#include "rtl/CodePage.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/TestSupport.h"

namespace {

struct TCodesetCase : testutil::TNamedCase {
  const char* Codeset;
  int CodePage;
};

class CodesetTest : public ::testing::TestWithParam<TCodesetCase> {};

TEST_P(CodesetTest, CodePageOfCodeset) {
  EXPECT_EQ(rtl::CodePageFromCodeset(GetParam().Codeset), GetParam().CodePage);
}

INSTANTIATE_TEST_SUITE_P(Names, CodesetTest,
                         ::testing::Values(
                             // Japanese, spelt as locales spell it
                             TCodesetCase{{"SJIS"}, "SJIS", 932}, TCodesetCase{{"Shift_JIS"}, "Shift_JIS", 932}, TCodesetCase{{"sjis"}, "sjis", 932},
                             TCodesetCase{{"CP932"}, "CP932", 932}, TCodesetCase{{"WINDOWS_31J"}, "WINDOWS-31J", 932},
                             // Simplified Chinese, Korean, traditional Chinese
                             TCodesetCase{{"GBK"}, "GBK", 936}, TCodesetCase{{"gb2312"}, "gb2312", 936},
                             TCodesetCase{{"EUC_KR"}, "EUC-KR", 949}, TCodesetCase{{"eucKR"}, "eucKR", 949}, TCodesetCase{{"UHC"}, "UHC", 949},
                             TCodesetCase{{"BIG5"}, "BIG5", 950}, TCodesetCase{{"Big5_HKSCS"}, "Big5-HKSCS", 950},
                             // Everything else has no lead bytes
                             TCodesetCase{{"UTF_8"}, "UTF-8", rtl::CP_UTF8}, TCodesetCase{{"utf8"}, "utf8", rtl::CP_UTF8},
                             TCodesetCase{{"ISO_8859_1"}, "ISO-8859-1", rtl::CP_UTF8}, TCodesetCase{{"Empty"}, "", rtl::CP_UTF8},
                             TCodesetCase{{"Null"}, nullptr, rtl::CP_UTF8}),
                         testutil::TCaseName());

// Which of the 256 byte values start a double-byte character.
std::string LeadBytes(int codePage) {
  rtl::SetAnsiCodePage(codePage);
  std::string map;
  for (int c = 0; c < 256; ++c) map += rtl::IsLeadByte(static_cast<unsigned char>(c)) ? 'L' : '.';
  return map;
}

std::string Ranges(std::initializer_list<std::pair<int, int>> ranges) {
  std::string map(256, '.');
  for (auto [from, to] : ranges)
    for (int c = from; c <= to; ++c) map[static_cast<std::size_t>(c)] = 'L';
  return map;
}

class LeadByteTest : public ::testing::Test {
protected:
  void TearDown() override { rtl::SetAnsiCodePage(0); }
};

TEST_F(LeadByteTest, ShiftJisHasTwoRanges) {
  // 0xA1..0xDF are the single-byte half-width katakana of the error texts.
  EXPECT_EQ(LeadBytes(932), Ranges({{0x81, 0x9F}, {0xE0, 0xFC}}));
}

TEST_F(LeadByteTest, ChineseAndKoreanCodePages) {
  for (int cp : {936, 949, 950}) EXPECT_EQ(LeadBytes(cp), Ranges({{0x81, 0xFE}})) << cp;
}

TEST_F(LeadByteTest, NoneForUtf8) { EXPECT_EQ(LeadBytes(rtl::CP_UTF8), std::string(256, '.')); }

// With the C locale in force, the code page comes from the variables the user set.
class LocaleTest : public LeadByteTest {
protected:
  void SetUp() override {
    for (const char* var : {"LC_ALL", "LC_CTYPE", "LANG"}) {
      const char* v = std::getenv(var);
      Saved.emplace_back(var, v ? std::optional<std::string>(v) : std::nullopt);
      unsetenv(var);
    }
    rtl::SetAnsiCodePage(0);
  }
  void TearDown() override {
    for (auto& [var, value] : Saved)
      if (value) setenv(var, value->c_str(), 1); else unsetenv(var);
    LeadByteTest::TearDown();
  }
  std::vector<std::pair<const char*, std::optional<std::string>>> Saved;
};

TEST_F(LocaleTest, CodesetOfTheLocaleName) {
  setenv("LANG", "ja_JP.SJIS", 1);
  EXPECT_EQ(rtl::AnsiCodePage(), 932);
  EXPECT_TRUE(rtl::IsLeadByte(0x81));
}

TEST_F(LocaleTest, ModifierIsNotPartOfTheCodeset) {
  setenv("LANG", "zh_TW.Big5@stroke", 1);
  EXPECT_EQ(rtl::AnsiCodePage(), 950);
}

TEST_F(LocaleTest, LcAllBeforeLcCtypeBeforeLang) {
  setenv("LANG", "zh_TW.Big5", 1);
  setenv("LC_CTYPE", "ko_KR.EUC-KR", 1);
  EXPECT_EQ(rtl::AnsiCodePage(), 949);
  rtl::SetAnsiCodePage(0);
  setenv("LC_ALL", "ja_JP.UTF-8", 1);
  EXPECT_EQ(rtl::AnsiCodePage(), rtl::CP_UTF8);
  EXPECT_FALSE(rtl::IsLeadByte(0x81));
}

TEST_F(LocaleTest, NoCodesetMeansUtf8) {
  setenv("LANG", "C", 1);
  EXPECT_EQ(rtl::AnsiCodePage(), rtl::CP_UTF8);
  rtl::SetAnsiCodePage(0);
  unsetenv("LANG");
  EXPECT_EQ(rtl::AnsiCodePage(), rtl::CP_UTF8);
}

}  // namespace
