#include "Sysweld/KX0HTTP.m/zyl_sys_private_cookie_cache.h"

#include <atomic>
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
// The pieces a compaction reads the file in.
constexpr std::size_t kReadPiece = 256u << 10;

// What this process appended to the file since it last compacted it.
std::atomic<std::size_t> gAppendedEntries{0};
std::atomic<std::size_t> gAppendedBytes{0};

bool HoldsLineEnd(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

// An entry's url line: a cookie's url as EntryOf writes it, with one of the
// cookie schemes and no blank (every text line has one after "Set-Cookie:").
bool ReadsAsEntryUrl(std::string_view line) {
  const bool scheme = line.rfind("https://", 0) == 0 || line.rfind("http://", 0) == 0 || line.rfind("wss://", 0) == 0 ||
                      line.rfind("ws://", 0) == 0;
  return scheme && line.find_first_of(" \t") == std::string_view::npos;
}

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

void ZYLSysPrivateCookieCache::Reader::Feed(std::string_view piece) {
  while (!piece.empty()) {
    const std::size_t end = piece.find('\n');
    const std::string_view part = piece.substr(0, end);
    if (!tooLong_) {
      partial_.append(part);
      // A line of 8 KiB and its "\r": anything longer is not kept.
      if (partial_.size() > kZYLSysPrivateCookieCacheMaxLine + 1) {
        tooLong_ = true;
        partial_.clear();
      }
    }
    if (end == std::string_view::npos) return;
    std::string_view line = partial_;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    Line(line, tooLong_ || line.size() > kZYLSysPrivateCookieCacheMaxLine);
    partial_.clear();
    tooLong_ = false;
    piece.remove_prefix(end + 1);
  }
}

// Lines are not paired blindly: an entry torn after its url line (a writer
// that died) would shift every later line into the wrong place. A url line
// is one that reads as a url; a url line after a url line drops the first
// one's entry, and a text line without a url line before it is skipped, so
// every whole entry is read whatever comes before it. A line too long to be
// kept drops the entry it belongs to, whichever line of it it is.
void ZYLSysPrivateCookieCache::Reader::Line(std::string_view line, bool tooLong) {
  if (ended_) return;
  if (!tooLong && ReadsAsEntryUrl(line)) {
    url_.assign(line);
    haveUrl_ = true;
    return;
  }
  if (!haveUrl_) {
    if (!tooLong && line.empty()) ended_ = true;  // an empty line where a url is expected ends the text
    return;
  }
  haveUrl_ = false;
  if (tooLong || line.empty()) return;
  entry_(url_, std::string(line));
}

void ZYLSysPrivateCookieCache::ForEachEntry(
    std::string_view content, const std::function<void(const std::string& url, const std::string& text)>& entry) {
  // Only whole lines count: a file cut by the read cap loses its last line.
  Reader reader(entry);
  reader.Feed(content);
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
  bool whole = true;
  if (platform::ReadPrivateFileTail(FilePath(), kZYLSysPrivateCookieCacheMaxRead, content, &whole)) return 0;
  std::string_view newest = content;
  if (!whole) {
    // The newest part of a longer file starts inside a line.
    const std::size_t end = newest.find('\n');
    newest.remove_prefix(end == std::string_view::npos ? newest.size() : end + 1);
  }
  const std::size_t loaded = Replay(newest);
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
  return AppendEntries(entry, 1);
}

ZYLSysResult ZYLSysPrivateCookieCache::AppendEntries(const std::string& entries, std::size_t count) {
  if (entries.empty()) return 0;
  // Each entry begins on a line of its own, also after an entry another
  // process tore (it died in the middle of its append).
  const platform::Error appended = platform::AppendLinesToPrivateFile(FilePath(), entries, kLockWaitMs);
  if (appended) {
    if (tracer_ != nullptr) tracer_->Print("\tZYLSysPrivateCookieCache::Append refused (%u)", appended.code);
    return E_FAIL;
  }
  gAppendedEntries += count;
  gAppendedBytes += entries.size();
  return 0;
}

bool ZYLSysPrivateCookieCache::OutgrewItsBound() {
  return gAppendedEntries.load() >= kQALSysCookiesInAll || gAppendedBytes.load() >= kZYLSysPrivateCookieCacheMaxRead / 2;
}

void ZYLSysPrivateCookieCache::CountAppendsAnew() {
  gAppendedEntries = 0;
  gAppendedBytes = 0;
}

ZYLSysResult ZYLSysPrivateCookieCache::Compact(const std::string& last, std::string* compacted) {
  QALSysCookieCacheCompaction compaction;
  const Reader::Entry file = [&compaction](const std::string& url, const std::string& text) {
    compaction.File(url, text);
  };
  Reader reader(file);
  std::string written;
  const platform::Error updated = platform::UpdatePrivateFileLocked(
      FilePath(), kReadPiece, kLockWaitMs, [&reader](std::string_view piece) { reader.Feed(piece); },
      [&] {
        ForEachEntry(last, file);
        written = compaction.Result(tracer_);
        return written;
      });
  if (updated) {
    if (tracer_ != nullptr) tracer_->Print("\tZYLSysPrivateCookieCache rewrite refused (%u)", updated.code);
    return E_FAIL;
  }
  // What this process appended is in the compacted file now (or was
  // dropped by it): the bound counts anew.
  CountAppendsAnew();
  if (compacted != nullptr) *compacted = std::move(written);
  return 0;
}
