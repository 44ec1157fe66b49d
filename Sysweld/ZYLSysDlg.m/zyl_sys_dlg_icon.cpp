// The legacy panel's window icon (see the header).
#include "Sysweld/ZYLSysDlg.m/zyl_sys_dlg_icon.h"

#include <cstdlib>

#include "Sysweld/KX0HTTP.m/qal_http_client.h"
#include "Sysweld/KX0HTTP.m/qal_http_driver_base.h"
#include "Sysweld/KX0HTTP.m/zyl_sys_sso.h"
#include "Sysweld/QALSysTS00.m/qal_env.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_json.h"
#include "Sysweld/ZYLSysDlg.m/zyl_sys_dlg_url.h"
#include "platform/file_lock.h"
#include "platform/file_system.h"
#include "platform/temp_dir.h"

namespace {

constexpr unsigned kIconRequestFlags = 0x400000;
constexpr std::size_t kMaxLinksAnswer = 16 * 1024;
constexpr std::size_t kMaxLinkLength = 4096;

bool IsHttp(std::string_view url) {
  const std::string scheme = ZYLSysDlgSchemeOf(url);
  return scheme == "http" || scheme == "https";
}

// A member of the links answer: a String (at most kMaxLinkLength) or null.
bool LinkMember(const ZYLSysJSONValue& object, const char* name, std::string* out) {
  const ZYLSysJSONValue& member = object.GetMember(name);
  out->clear();
  if (member.IsNull()) return true;
  if (member.GetKind() != ZYLSysJSONKind::kString || member.GetString().size() > kMaxLinkLength) return false;
  *out = member.GetString();
  return true;
}

// The body of the answer in pieces, stopping past `cap` bytes.
ZYLSysResult ReadBody(QALHttpClient& client, std::size_t cap, std::string* body) {
  for (int done = 0; done == 0;) {
    std::size_t length = 0;
    char* piece = nullptr;
    const ZYLSysResult result = client.DownloadEx(kQALHttpStepMode, &length, &piece, &done);
    if (piece != nullptr && length > 0 && body->size() <= cap) body->append(piece, std::min(length, cap + 1));
    std::free(piece);
    if (result < 0) return result;
    if (body->size() > cap) return kZYLSysDlgIconTooLarge;
  }
  return S_OK;
}

}  // namespace

bool ZYLSysDlgMayFetchIcon(std::string_view navigationUrl) {
  return navigationUrl.size() > 8 && navigationUrl.find('/', 8) != std::string_view::npos;
}

const char* const kZYLSysDlgIconLinksScript =
    "(function () {"
    " var icon = null, base = null;"
    " var links = document.getElementsByTagName(\"link\");"
    " for (var i = 0; i < links.length; i++) {"
    "  if (links[i].getAttribute(\"rel\") === \"shortcut icon\") { icon = links[i].getAttribute(\"href\"); break; }"
    " }"
    " var bases = document.getElementsByTagName(\"base\");"
    " for (var j = 0; j < bases.length; j++) {"
    "  var href = bases[j].getAttribute(\"href\");"
    "  if (href) { base = href; break; }"
    " }"
    " return JSON.stringify({icon: icon, base: base});"
    "})()";

bool ZYLSysDlgReadIconLinks(std::string_view answer, std::string* icon, std::string* base) {
  icon->clear();
  base->clear();
  if (answer.size() > kMaxLinksAnswer) return false;
  ZYLSysJSON document;
  document.SetMaxTextSize(kMaxLinksAnswer);
  ZYLSysJSONValue value;
  if (document.Parse(value, answer) < 0 || value.GetKind() != ZYLSysJSONKind::kObject) return false;
  std::string readIcon;
  std::string readBase;
  if (!LinkMember(value, "icon", &readIcon) || !LinkMember(value, "base", &readBase)) return false;
  *icon = std::move(readIcon);
  *base = std::move(readBase);
  return true;
}

std::string ZYLSysDlgIconUrl(std::string_view reference, std::string_view base, std::string_view navigationUrl) {
  if (IsHttp(reference)) return std::string(reference);
  if (reference.substr(0, 1) == ".") {
    const std::size_t slash = navigationUrl.rfind('/');
    const std::string_view folder =
        slash == std::string_view::npos ? std::string_view() : navigationUrl.substr(0, slash + 1);
    return std::string(folder) + std::string(reference);
  }
  const std::size_t schemeEnd = base.find("://");
  if (reference.substr(0, 2) == "//") {
    if (schemeEnd == std::string_view::npos) return std::string(reference);
    return std::string(base.substr(0, schemeEnd)) + ":" + std::string(reference);
  }
  if (reference.substr(0, 1) == "/") {
    if (schemeEnd == std::string_view::npos) return std::string(reference);
    const std::string_view origin = base.substr(0, base.find('/', schemeEnd + 3));
    return std::string(origin) + std::string(reference);
  }
  return std::string(reference);
}

ZYLSysDlgIconFile ZYLSysDlgDownloadIconToFile(const std::string& url, int width, int height) {
  ZYLSysDlgIconFile file;
  file.width = width;
  file.height = height;
  if (!IsHttp(url)) {
    file.result = E_INVALIDARG;
    return file;
  }
  QALHttpClient client;
  int keepAlive = 0;
  file.result = client.Get(url.c_str(), kIconRequestFlags, &keepAlive);
  if (file.result < 0) return file;
  if (ZYLSysHttpStatusCode(client) != 200) {
    file.result = E_FAIL;
    return file;
  }
  std::string body;
  file.result = ReadBody(client, kZYLSysDlgIconMaxBytes, &body);
  if (file.result < 0) return file;
  if (body.empty()) {
    file.result = E_FAIL;
    return file;
  }
  std::string folder;
  if (!QALGetEnvU("QALTemp", &folder) || folder.empty()) return file;
  platform::UniqueFd out;
  std::string path;
  if (platform::Error error = platform::CreatePrivateTemporaryFile(folder, "LoginDlgIcon-", out, path)) {
    file.result = ZYLSysResultFromWin32(error.code);
    return file;
  }
  if (platform::Error error = platform::WriteAll(out.Get(), body.data(), body.size())) {
    out.Reset();
    platform::RemoveFile(path);
    file.result = ZYLSysResultFromWin32(error.code);
    return file;
  }
  file.path = std::move(path);
  return file;
}

bool ZYLSysDlgLoadIcon(const std::string& path, platform::Image* icon, std::string* error) {
  std::string data;
  const platform::Error read = platform::ReadRegularFile(path, kZYLSysDlgIconMaxBytes, data);
  platform::RemoveFile(path);
  if (read) {
    *error = "the icon file cannot be read (" + std::to_string(read.code) + ")";
    return false;
  }
  platform::Image image;
  if (!platform::DecodeImage(data, kZYLSysDlgIconMaxPixels, image, *error)) return false;
  ZYLSysDlgWhiteToTransparent(&image);
  *icon = std::move(image);
  return true;
}

void ZYLSysDlgWhiteToTransparent(platform::Image* image) {
  for (std::size_t i = 0; i + 3 < image->rgba.size(); i += 4) {
    std::uint8_t* pixel = &image->rgba[i];
    if (pixel[0] == 0xFF && pixel[1] == 0xFF && pixel[2] == 0xFF) {
      pixel[0] = pixel[1] = pixel[2] = pixel[3] = 0;
    }
  }
}
