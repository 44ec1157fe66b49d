// A program that reports the national-language set-up it gets as any program
// of the system does (on first use of case mapping), for the tests that run it
// from an installed layout. It prints its first argument in lower case, then
// the language name and the locale of case mapping, one per line.
#include <cstdio>
#include <string>

#include "Sysweld/QALSysTS00.m/qal_unicode_char.h"
#include "Sysweld/QALSysTS00.m/qal_unicode_string.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_nls.h"

int main(int argc, char** argv) {
  QALUnicodeString text = QALUnicodeString::FromUTF8(argc > 1 ? argv[1] : "");
  text.MakeLower();
  QALUnicodeStringToUTF8 lower(text);
  const std::shared_ptr<ZYLSysNLSCore> nls = ZYLSysNLSCore::Get();
  std::printf("%s\n%s\n%s\n", lower.Get(), nls ? nls->LanguageName().c_str() : "", ZYLStringCaseLocaleName());
  return 0;
}
