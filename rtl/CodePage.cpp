#include "rtl/CodePage.h"

#include <algorithm>
#include <cctype>
#include <clocale>
#include <cstdlib>
#include <string>

namespace rtl {

static int CurrentCodePage = 0;  // 0: not chosen yet

int CodePageFromCodeset(const char* codeset) {
  std::string name;
  for (const char* p = codeset ? codeset : ""; *p; ++p)
    if (std::isalnum(static_cast<unsigned char>(*p))) name += static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
  struct Entry { const char* name; int codePage; };
  static const Entry table[] = {
      {"SJIS", 932},  {"SHIFTJIS", 932}, {"CP932", 932}, {"WINDOWS31J", 932},
      {"GBK", 936},   {"GB2312", 936},   {"CP936", 936},
      {"EUCKR", 949}, {"UHC", 949},      {"CP949", 949},
      {"BIG5", 950},  {"BIG5HKSCS", 950}, {"CP950", 950},
  };
  for (const Entry& e : table)
    if (name == e.name) return e.codePage;
  return CP_UTF8;
}

// The codeset is the part of the locale name after "." and before "@".
static int CodePageFromLocale() {
  const char* name = std::setlocale(LC_CTYPE, nullptr);
  std::string locale = name ? name : "";
  if (locale == "C" || locale.empty()) {
    // The program may not have called setlocale; look at what the user asked for.
    for (const char* var : {"LC_ALL", "LC_CTYPE", "LANG"}) {
      const char* v = std::getenv(var);
      if (v && *v) { locale = v; break; }
    }
  }
  std::size_t dot = locale.find('.');
  if (dot == std::string::npos) return CP_UTF8;
  std::string codeset = locale.substr(dot + 1, locale.find('@', dot) - dot - 1);
  return CodePageFromCodeset(codeset.c_str());
}

int AnsiCodePage() {
  if (CurrentCodePage == 0) CurrentCodePage = CodePageFromLocale();
  return CurrentCodePage;
}

void SetAnsiCodePage(int codePage) { CurrentCodePage = codePage; }

bool IsLeadByte(unsigned char c) {
  switch (AnsiCodePage()) {
    case 932: return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC);
    case 936:
    case 949:
    case 950: return c >= 0x81 && c <= 0xFE;
    default: return false;
  }
}

}  // namespace rtl
