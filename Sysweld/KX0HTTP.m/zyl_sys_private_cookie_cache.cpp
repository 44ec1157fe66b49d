#include "Sysweld/KX0HTTP.m/zyl_sys_private_cookie_cache.h"

#include <new>
#include <string_view>

#include "Sysweld/KX0HTTP.m/qal_http_cookie.h"
#include "Sysweld/KX0HTTP.m/qal_http_tools.h"
#include "Sysweld/KX0HTTP.m/qal_sys_cookie.h"
#include "Sysweld/QALSysTS00.m/qal_unicode_string.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_trace.h"
#include "platform/file_system.h"
#include "platform/private_file.h"

namespace {

// How long a writer waits for another process's append or rewrite.
constexpr int kLockWaitMs = 10000;

bool HoldsLineEnd(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

// Makes the missing folders above the cache's folder (as they are: they are
// the user's data folders), then the folder itself as a private one.
bool MakeFolder(const std::string& folder) {
  std::string above;
  std::size_t slash = 0;
  const std::size_t last = folder.rfind('/');
  while (last != std::string::npos && (slash = folder.find('/', slash + 1)) != std::string::npos && slash <= last) {
    above = folder.substr(0, slash);
    if (!above.empty() && !platform::PathExists(above)) platform::MakeDirectory(above);
  }
  return !platform::MakePrivateFolder(folder);
}

}  // namespace

std::string ZYLSysPrivateCookieCache::FolderPath() {
  std::string folder = QALUnicodeString::FromUTF16(QALHttpTools::GetWebViewTempFolder(nullptr)).ToStdString();
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
}

std::string ZYLSysPrivateCookieCache::FilePath() { return FolderPath() + "/" + kZYLSysPrivateCookieCacheName; }

ZYLSysPrivateCookieCache* ZYLSysPrivateCookieCache::Open(ZYLSysTracer* tracer) {
  const std::string folder = FolderPath();
  if (folder.empty() || !MakeFolder(folder)) {
    if (tracer != nullptr) tracer->Print("\tZYLSysPrivateCookieCache: folder <%s> refused", folder.c_str());
    return nullptr;
  }
  return new (std::nothrow) ZYLSysPrivateCookieCache(tracer);
}

void ZYLSysPrivateCookieCache::Destroy(ZYLSysPrivateCookieCache** slot) {
  if (slot == nullptr) return;
  delete *slot;
  *slot = nullptr;
}

ZYLSysResult ZYLSysPrivateCookieCache::Reload(ZYLSysPrivateCookieCache** slot, ZYLSysTracer* /*tracer*/,
                                              unsigned flags) {
  if ((flags & 8) == 0 && slot != nullptr && *slot != nullptr) (*slot)->Load();
  return 0;
}

void ZYLSysPrivateCookieCache::ForEachEntry(
    std::string_view content, const std::function<void(const std::string& url, const std::string& text)>& entry) {
  std::string_view rest = content;
  // Only whole lines count: a file cut by the read cap loses its last line.
  auto nextLine = [&rest](std::string_view* line) {
    const std::size_t end = rest.find('\n');
    if (end == std::string_view::npos) return false;
    *line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    if (!line->empty() && line->back() == '\r') line->remove_suffix(1);
    return true;
  };
  std::string_view url;
  std::string_view text;
  while (nextLine(&url) && !url.empty() && nextLine(&text)) {
    if (url.size() > kZYLSysPrivateCookieCacheMaxLine || text.size() > kZYLSysPrivateCookieCacheMaxLine) continue;
    entry(std::string(url), std::string(text));
  }
}

std::size_t ZYLSysPrivateCookieCache::Replay(std::string_view content) {
  std::size_t filed = 0;
  ForEachEntry(content, [&filed](const std::string& url, const std::string& text) {
    QALSysSetCookie(url.c_str(), text.c_str(), kQALSysCookieNoCache | kQALSysCookieFromDriver);
    ++filed;
  });
  return filed;
}

ZYLSysResult ZYLSysPrivateCookieCache::Load() {
  std::string content;
  if (platform::ReadPrivateFileHead(FilePath(), kZYLSysPrivateCookieCacheMaxRead, content)) return 0;
  const std::size_t loaded = Replay(content);
  if (tracer_ != nullptr) tracer_->Print("\tZYLSysPrivateCookieCache::Load %zu entries", loaded);
  return 0;
}

std::string ZYLSysPrivateCookieCache::EntryOf(const QALHttpCookie& cookie) {
  std::string text = cookie.cookieText;
  if (!cookie.maxAgeText.empty() && cookie.expiry != 0) {
    text = "Set-Cookie: " + cookie.name + "=" + cookie.value + "; Path=" + cookie.path;
    if (!cookie.hostOnly) text += "; Domain=" + cookie.domain;
    text += "; Expires=" + QALHttpCookieFormatExpires(cookie.expiry);
    if (!cookie.sameSiteText.empty()) text += "; SameSite=" + cookie.sameSiteText;
    if (cookie.secure != 0) text += "; Secure";
    if (cookie.httpOnly != 0) text += "; HttpOnly";
  }
  if (cookie.url.empty() || HoldsLineEnd(cookie.url) || HoldsLineEnd(text)) return {};
  // The url line is read back as the request that set the cookie: ending in
  // "/", its default path is the cookie's path again ("/a/b" from
  // ".../a/b/"; ".../a/b" would give "/a").
  const char* const slash = cookie.url.back() == '/' ? "" : "/";
  return cookie.url + slash + "\r\n" + text + "\r\n";
}

ZYLSysResult ZYLSysPrivateCookieCache::Append(const QALHttpCookie* cookie) {
  if (cookie == nullptr) return 0;
  const std::string entry = EntryOf(*cookie);
  if (entry.empty()) return 0;
  const platform::Error appended = platform::AppendToPrivateFile(FilePath(), entry, kLockWaitMs);
  if (appended && tracer_ != nullptr) tracer_->Print("\tZYLSysPrivateCookieCache::Append refused (%u)", appended.code);
  return appended ? E_FAIL : 0;
}

ZYLSysResult ZYLSysPrivateCookieCache::Compact(const std::string& last, std::string* compacted) {
  std::string written;
  const platform::Error updated = platform::UpdatePrivateFileLocked(
      FilePath(), kZYLSysPrivateCookieCacheMaxRead, kLockWaitMs, [&](const std::string& content) {
        written = QALSysCookieMaster::CompactCacheText(content, last, tracer_);
        return written;
      });
  if (updated) {
    if (tracer_ != nullptr) tracer_->Print("\tZYLSysPrivateCookieCache rewrite refused (%u)", updated.code);
    return E_FAIL;
  }
  if (compacted != nullptr) *compacted = std::move(written);
  return 0;
}
