// The legacy panel's page dump (see the header).
#include "Sysweld/ZYLSysDlg.m/zyl_sys_dlg_page_dump.h"

#include <string>

#include "Sysweld/QALSysTS00.m/qal_env.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_json.h"

// Each element's inner HTML holds its descendants' again, so a deep page
// grows fast: the text stops at the cap.
const char* const kZYLSysDlgPageMarkupScript =
    "(function () {"
    " var max = 8388608, parts = [], size = 0;"
    " var all = document.getElementsByTagName(\"*\");"
    " for (var i = 0; i < all.length && size < max; i++) {"
    "  var text = all[i].innerHTML;"
    "  if (size + text.length > max) text = text.substring(0, max - size);"
    "  parts.push(text);"
    "  size += text.length;"
    " }"
    " return parts.join(\"\");"
    "})()";

std::unique_ptr<ZYLSysDlgPageDump> ZYLSysDlgPageDump::FromEnvironment() {
  std::string base;
  if (!QALGetEnvU("ZYLSysDlgTraceFilePath", &base) || base.empty()) return nullptr;
  std::unique_ptr<ZYLSysDlgPageDump> dump(new ZYLSysDlgPageDump());
  if (dump->dump_.SetFolder(base) < 0) return nullptr;
  return dump;
}

ZYLSysResult ZYLSysDlgPageDump::Write(std::string_view markup) {
  dump_.Next();
  const std::size_t length = markup.size() < kZYLSysDlgPageDumpMax ? markup.size() : kZYLSysDlgPageDumpMax;
  return dump_.Append("Webpage.html", markup.data(), length);
}

ZYLSysResult ZYLSysDlgPageDump::WriteScriptResult(std::string_view json) {
  // A character of the page takes at most 6 bytes of JSON ("\\uXXXX").
  constexpr std::size_t kMaxJson = 6 * kZYLSysDlgPageDumpMax + 2;
  if (json.size() > kMaxJson) return E_INVALIDARG;
  ZYLSysJSON document;
  document.SetMaxTextSize(kMaxJson);
  ZYLSysJSONValue value;
  if (document.Parse(value, json) < 0 || value.GetKind() != ZYLSysJSONKind::kString) return E_INVALIDARG;
  return Write(value.GetString());
}
