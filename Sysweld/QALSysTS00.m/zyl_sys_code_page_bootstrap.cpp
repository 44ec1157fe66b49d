// The code-page set-up used until the national-language set-up has run. The
// process always runs in UTF-8 mode, so the bootstrap names UTF-8 and no Lang
// string; each national-language set-up then hands the code-page object its
// Lang string (ZYLSysCodePage::OnNLSReady).
#include "Sysweld/QALSysTS00.m/zyl_sys_code_page.h"

ZYLSysCodePageSetup ZYLSysCodePageBootstrap() {
  ZYLSysCodePageSetup setup;
  setup.codePage = "UTF-8";
  setup.maxBytesPerChar = 4;
  return setup;
}

// On Linux the runtime locale is a glibc locale: the Lang string's language
// and territory with the UTF-8 code set (en_US.1252 gives en_US.UTF-8).
std::string ZYLSysCodePageRuntimeLocaleName(const std::string& lang) {
  const std::string::size_type dot = lang.find('.');
  return (dot == std::string::npos ? lang : lang.substr(0, dot)) + ".UTF-8";
}
