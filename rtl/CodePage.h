// The ANSI code page that path bytes are in, chosen from the locale. Only
// the double-byte code pages have lead bytes; under UTF-8 every byte stands
// for itself as far as path splitting is concerned.
#pragma once

namespace rtl {

constexpr int CP_UTF8 = 65001;

int AnsiCodePage();
void SetAnsiCodePage(int codePage);  // for tests and for callers that know better
int CodePageFromCodeset(const char* codeset);  // "SJIS" -> 932, "UTF-8" -> 65001, ...
bool IsLeadByte(unsigned char c);

}  // namespace rtl
