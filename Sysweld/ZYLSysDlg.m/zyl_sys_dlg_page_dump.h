// The legacy login panel's page dump: with ZYLSysDlgTraceFilePath set, the
// markup of each analysed page is written as an exchange dump named
// "Webpage.html" (UTF-8) into the process's private dump folder under that
// base (see zyl_sys_exchange_dump.h: folders 0700 and the user's own, files
// 0600, never through a link).
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "Sysweld/KX0HTTP.m/zyl_sys_exchange_dump.h"

// The most bytes of one page a dump holds.
inline constexpr std::size_t kZYLSysDlgPageDumpMax = 8u << 20;

// The script, for the page's top frame, whose value is the inner HTML of
// every element of the document, one after another, cut at
// kZYLSysDlgPageDumpMax characters (the browser host's JSON result is that
// text as a JSON string: WriteScriptResult).
extern const char* const kZYLSysDlgPageMarkupScript;

class ZYLSysDlgPageDump {
 public:
  // A dump for the base folder of ZYLSysDlgTraceFilePath; null when it is
  // unset or empty or no private folder can be set under it.
  static std::unique_ptr<ZYLSysDlgPageDump> FromEnvironment();
  // Advances the number and writes the markup (at most
  // kZYLSysDlgPageDumpMax bytes) as "Webpage.html".
  ZYLSysResult Write(std::string_view markup);
  // The same for the markup script's JSON result (a String, at most
  // kZYLSysDlgPageDumpMax characters written); E_INVALIDARG, and nothing
  // written, for any other JSON.
  ZYLSysResult WriteScriptResult(std::string_view json);

 private:
  ZYLSysDlgPageDump() = default;
  ZYLSysExchangeDump dump_{0};
};
