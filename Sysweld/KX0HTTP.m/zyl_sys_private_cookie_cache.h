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
// Bounds: loading reads at most the newest 4 MiB of the file (later entries
// win, so a file that grew past that gives its newest ones; the first line
// of the part read is left out, as it is most likely cut); a line longer
// than 8 KiB drops its entry. A compaction reads the whole file in pieces,
// whatever its length, so it never drops an entry it did not read; what it
// writes holds no more than the store's bounds let live. The file is
// compacted again when the entries appended to it since its last compaction
// reach the store's cap of cookies in all (kQALSysCookiesInAll), or their
// bytes half the read cap, so a site that floods the store cannot grow it
// without bound (see QALSysCookieCacheBatch for an answer's many cookies).
//
// Sharing between processes: appends and rewrites hold an OFD lock on the
// file, so entries never interleave. An append that a full disk cuts short
// is taken back whole, so the next entry never begins inside a torn line. A rewrite (the compaction of a first
// load, or the deletion of a cookie) reads the file and replaces it in one
// step under that lock, from the file's own entries: what another process
// appended stays, and a reader sees the old or the new file, never half of
// one.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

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
  // Appends `count` entries in one write. 0, or the failure.
  ZYLSysResult AppendEntries(const std::string& entries, std::size_t count);
  // Whether the entries this process appended since the file's last
  // compaction reached the bound above: the caller then compacts it.
  static bool OutgrewItsBound();
  // Counts the appends anew (a compaction does; tests that start from an
  // empty file do).
  static void CountAppendsAnew();
  // Rewrites the file under its lock from its own entries followed by `last`
  // (the entry of a cookie being deleted, or empty): one entry per cookie,
  // the last one, none for a cookie that is expired, within the store's
  // bounds (QALSysCookieMaster::CompactCacheText). The new content goes to
  // *compacted when not null. 0, or the failure (the file is not this user's
  // private file, or its lock was not had in time); the file is then left as
  // it was.
  ZYLSysResult Compact(const std::string& last, std::string* compacted);

  // Reads the entries of a cache text given in pieces (a file read in
  // parts) by the rules of ForEachEntry: a line cut between two pieces is
  // read whole, and of a line no more than 8 KiB is kept (a longer one only
  // drops its entry).
  class Reader {
   public:
    using Entry = std::function<void(const std::string& url, const std::string& text)>;
    explicit Reader(Entry entry) : entry_(std::move(entry)) {}
    // The next piece; a last line without its end waits for the next piece.
    void Feed(std::string_view piece);

   private:
    void Line(std::string_view line, bool tooLong);
    Entry entry_;
    std::string partial_;   // the start of a line the pieces so far did not end
    bool tooLong_ = false;  // that line outgrew 8 KiB: the rest of it is skipped
    std::string url_;       // a url line waiting for its text
    bool haveUrl_ = false;
    bool ended_ = false;    // an empty url line ended the text
  };

  // Files the entries of a cache text into the store (QALSysSetCookie with
  // flags 0x12, which neither loads nor writes this file); how many.
  static std::size_t Replay(std::string_view content);
  // Calls `entry` with the url and the text of every entry of a cache text,
  // in order: lines end with "\n" (a "\r" before it is dropped), only whole
  // lines count, an empty url line ends the text, and an entry with a line
  // longer than 8 KiB is skipped. A url line is a line that reads as a url
  // (a cookie scheme's "://" first, no blank): the reading finds its place
  // again after a torn entry (a url line without its text, a text line
  // without its url), so every whole entry is read.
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
