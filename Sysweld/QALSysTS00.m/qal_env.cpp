/*
 * Looks a named setting up in three places in turn: the process environment, the context's own
 * values and, for QALInstallPath alone, the folder the library was loaded from. The other
 * QALGetEnvU overloads go through the std::string one, so this order is kept in one place. A
 * lookup that fails leaves the caller's output untouched.
 */
#include "Sysweld/QALSysTS00.m/qal_env.h"

#include <atomic>

#include "Sysweld/QALSysTS00.m/qal_unicode_string.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_context.h"
#include "platform/environment.h"
#include "platform/module.h"

bool ZYLSysGetProcessEnv(std::string_view name, std::string* out) {
  if (name.empty() || name.find('=') != std::string_view::npos) {
    return false;
  }
  std::string value;
  // A variable set to an empty text counts as unset, so QALGetEnvU goes on to its next source.
  if (!platform::GetEnvironmentVariable(std::string(name), value) || value.empty()) {
    return false;
  }
  if (out != nullptr) {
    *out = std::move(value);
  }
  return true;
}

std::string ZYLSysInstallPathFromModule(std::string_view modulePath) {
  static constexpr std::string_view kLibrary = "/libQALSysTS.so";
  static constexpr std::string_view kCodeBin = "/code/bin";
  if (!modulePath.ends_with(kLibrary)) {
    return std::string();
  }
  modulePath.remove_suffix(kLibrary.size());
  // /opt/m/code/bin/libQALSysTS.so gives /opt/m, and /opt/m/libQALSysTS.so gives /opt/m as well.
  if (modulePath.ends_with(kCodeBin)) {
    modulePath.remove_suffix(kCodeBin.size());
  }
  return std::string(modulePath);
}

const std::string& ZYLSysGetInstallPath() {
  // Computed once; the text lives until the process ends.
  static const std::string* installPath =
      new std::string(ZYLSysInstallPathFromModule(platform::ModulePathOf(reinterpret_cast<const void*>(&ZYLSysGetInstallPath))));
  return *installPath;
}

bool QALGetEnvU(std::string_view name, std::string* out) {
  if (name.empty()) {
    return false;
  }
  if (ZYLSysGetProcessEnv(name, out)) {
    return true;
  }
  if (std::optional<std::string> overridden = ZYLSysContextGetEnv(name)) {
    if (out != nullptr) {
      *out = std::move(*overridden);
    }
    return true;
  }
  // Succeeds even with an empty path, as when the code is linked into a module of another name.
  if (name == "QALInstallPath") {
    if (out != nullptr) {
      *out = ZYLSysGetInstallPath();
    }
    return true;
  }
  return false;
}

bool QALGetEnvU(std::string_view name) { return QALGetEnvU(name, static_cast<std::string*>(nullptr)); }

bool QALGetEnvU(std::string_view name, QALUnicodeString* out) {
  std::string value;
  if (!QALGetEnvU(name, out != nullptr ? &value : nullptr)) {
    return false;
  }
  if (out != nullptr) {
    *out = QALUnicodeString::FromUTF8(value);
  }
  return true;
}
