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
// QALHttpCookie builds it, ending in "/" ("https://host:443/dir/"), and its
// Set-Cookie text.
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
// file, so entries never interleave. A rewrite (the compaction of a first
// load, or the deletion of a cookie) reads the file and replaces it in one
// step under that lock, from the file's own entries: what another process
// appended stays, and a reader sees the old or the new file, never half of
// one.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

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

  // Files every entry of the file into the store (Replay). 0.
  ZYLSysResult Load();
  // Appends the cookie's entry; a null cookie, or one whose url or text would
  // break the two-line format, writes nothing. 0, or the failure.
  ZYLSysResult Append(const QALHttpCookie* cookie);
  // Rewrites the file under its lock from its own entries followed by `last`
  // (the entry of a cookie being deleted, or empty): one entry per cookie,
  // the last one, none for a cookie that is expired, within the store's
  // bounds (QALSysCookieMaster::CompactCacheText). The new content goes to
  // *compacted when not null. 0, or the failure (the file is not this user's
  // private file, or its lock was not had in time); the file is then left as
  // it was.
  ZYLSysResult Compact(const std::string& last, std::string* compacted);

  // Files the entries of a cache text into the store (QALSysSetCookie with
  // flags 0x12, which neither loads nor writes this file); how many.
  static std::size_t Replay(std::string_view content);
  // Calls `entry` with the url and the text of every entry of a cache text,
  // in order: lines end with "\n" (a "\r" before it is dropped), only whole
  // lines count, an empty url line ends the text, and an entry with a line
  // longer than 8 KiB is skipped.
  static void ForEachEntry(std::string_view content,
                           const std::function<void(const std::string& url, const std::string& text)>& entry);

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
