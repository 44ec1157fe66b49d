// The running program's path and folder, and the machine's word size.
#include "launcher/foundation/zyl_ins_file.h"

#include "platform/module.h"

std::string ZYLInsFile::GetModulePath() {
  // Filled once; a failed lookup throws and is tried again on the next call.
  static const std::string cached = [] {
    std::string path;
    if (const platform::Error error = platform::ExecutablePath(path)) {
      throw ZYLInsException("GetModuleFileName failed.", error);
    }
    return path;
  }();
  return cached;
}

std::string ZYLInsFile::GetModuleDir() {
  static const std::string cached = ZYLInsPath(GetModulePath()).GetParent().text;
  return cached;
}

bool ZYLInsFile::Is64BitOs() {
  static const bool is64 = platform::MachineName() == "x86_64";
  return is64;
}
