// ZYLSysPrivateCookieCache: the private cookie cache, the file through which
// persistent cookies outlive the process that received them.
//
// The file "ZYLSysPrivateCookieCache.data" lives in the web view's temporary
// folder (QALHttpTools::GetWebViewTempFolder: $XDG_DATA_HOME/Quorvane/
// VqTempWebview2/, or QMB_TVX_TMP's "VqTempWebview2/"). The folder is made
// 0700 and must be this user's own folder, not a link; the file is 0600,
// opened without following a link and used only when it is a regular file of
// this user that nobody else may read or write. Otherwise nothing is read or
// written.
//
// Format (no header, no count): entries of two lines, the cookie's url as
// QALHttpCookie builds it ("https://host:443/dir") and its Set-Cookie text.
// Lines end with "\r\n", written explicitly; reading takes lines with or
// without the "\r". An empty url line ends the reading. Entries are replayed
// in file order, so a later entry wins over an earlier one of the same
// cookie, and an expired one deletes it. A cookie kept by Max-Age is written
// with the moment it ends as Expires (and no Max-Age), so that a later
// process does not count its age again from its own start.
//
// Bounds: loading reads at most 4 MiB of the file; a line longer than 8 KiB
// drops its entry.
//
// Sharing between processes: appends and rewrites hold an OFD lock on the
// file, so entries never interleave; a rewrite replaces the file in one step
// (a reader sees the old or the new file, never half of one).
#pragma once

#include <cstddef>
#include <string>

#include "Sysweld/QALSysTS00.m/zyl_sys_result.h"

class QALHttpCookie;
class ZYLSysTracer;

inline constexpr const char* kZYLSysPrivateCookieCacheName = "ZYLSysPrivateCookieCache.data";
inline constexpr std::size_t kZYLSysPrivateCookieCacheMaxRead = 4u << 20;
inline constexpr std::size_t kZYLSysPrivateCookieCacheMaxLine = 8u << 10;

class ZYLSysPrivateCookieCache {
 public:
  // A cache object for the file; null when the folder cannot be made or is
  // not this user's private folder. The file is not touched.
  static ZYLSysPrivateCookieCache* Open(ZYLSysTracer* tracer);
  // Deletes the object and nulls the slot.
  static void Destroy(ZYLSysPrivateCookieCache** slot);
  // With flag 8 nothing; otherwise Load. 0.
  static ZYLSysResult Reload(ZYLSysPrivateCookieCache** slot, ZYLSysTracer* tracer, unsigned flags);

  // Files every entry of the file into the store (QALSysSetCookie with flags
  // 0x12, which neither loads nor writes this file). 0.
  ZYLSysResult Load();
  // Appends the cookie's entry; a null cookie, or one whose url or text would
  // break the two-line format, writes nothing. 0, or the failure.
  ZYLSysResult Append(const QALHttpCookie* cookie);
  // Replaces the file with `content` (entries as EntryOf makes them).
  ZYLSysResult Rewrite(const std::string& content);

  // The cookie's entry (two lines, each ending "\r\n"); empty when it cannot
  // be written.
  static std::string EntryOf(const QALHttpCookie& cookie);
  // The folder (without a final "/") and the file.
  static std::string FolderPath();
  static std::string FilePath();

 private:
  explicit ZYLSysPrivateCookieCache(ZYLSysTracer* tracer) : tracer_(tracer) {}
  ZYLSysTracer* tracer_;
};
