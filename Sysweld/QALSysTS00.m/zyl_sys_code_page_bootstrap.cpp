// The code-page set-up used until the national-language set-up takes over.
// The process always runs in UTF-8 mode, so the bootstrap names UTF-8 and
// nothing else; the national-language set-up replaces these two functions.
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
