// The process's cookie store, QALSysCookieMaster, and its entry points.
//
// One store per process holds every cookie the process received, whichever
// driver carried the request: the drivers file each answer's Set-Cookie lines
// (QALSysSetCookie) and build each request's Cookie line from it
// (QALSysGetCookie; the HTTP layer's requests get theirs through the layer's
// cookie hook, registered to the local look-up on the store's first use).
// Cookies are parsed and judged by QALHttpCookie (qal_http_cookie.h, the RFC
// 6265 rules); persistent ones also go to the private cookie cache
// (zyl_sys_private_cookie_cache.h), which the first user in a process loads.
//
// Look-up: one hash probe per label suffix of the host (widest domain first,
// the host itself last); a cookie is taken when its domain equals that suffix
// as text, it is not host-only or the suffix is the whole host, its path
// path-matches the request path (RFC 6265 section 5.1.4: equal, or a prefix
// ending in "/" or followed by "/"), it is not Secure or the URL is https://
// or wss://, and, with a name asked for, its name is exactly that name.
// Expired cookies found on the way are removed.
// The probe's hash is not the cookie's key hash (a plain polynomial anyone
// can make collide: a server planting cookies on many names of one key hash
// would make every look-up walk them all) but a keyed one, SipHash under a
// key drawn at random once per process (QALSysCookieStoreHash). A domain
// holds at most 255 bytes (a DNS name's bound), so a look-up probes only the
// host's label suffixes of that length, whatever the length of the host.
//
// Bounds: a cookie's name and value hold at most 4096 bytes, its domain at
// most 255 (a longer one is refused); at most 50 cookies per domain and 3000
// in all: when a bound is reached the expired cookies go first, then the
// oldest.
//
// With the communication hub on in the process, the process keeps no cookies:
// QALSysGetCookie and QALSysBurnCookies ask the hub ("/VqHub/GetCookie",
// "/VqHub/BurnCookie", the values percent-encoded, through a QALHttpClient
// whose driver adds the hub's credentials) and QALSysSetCookie does nothing.
//
// Traces never show a cookie's value.
//
// Locks: one reader/writer lock guards the store; every entry point holds it
// exclusively for its walk (a look-up removes expired cookies). The private
// cache load and the one-time import run before it is taken.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "Sysweld/QALSysTS00.m/zyl_sys_result.h"

class ZYLSysHashSet;
class ZYLSysTracer;

// "No cookie for this URL" (ERROR_NO_MORE_ITEMS as a result code).
inline constexpr ZYLSysResult kQALSysNoCookie = static_cast<ZYLSysResult>(0x80070103u);

// Flags of QALSysGetCookie.
inline constexpr unsigned kQALSysCookieRequestForm = 0x1;  // "Cookie: " and pairs only
inline constexpr unsigned kQALSysCookieOnePerLine = 0x2;
inline constexpr unsigned kQALSysCookieNoImport = 0x4;
// Flags of QALSysSetCookie.
inline constexpr unsigned kQALSysCookieNotToWinInet = 0x1;
inline constexpr unsigned kQALSysCookieFromDriver = 0x2;
inline constexpr unsigned kQALSysCookieNotToWebView = 0x4;
inline constexpr unsigned kQALSysCookieNoCache = 0x10;

// Bounds of the store.
inline constexpr std::size_t kQALSysCookiesPerDomain = 50;
inline constexpr std::size_t kQALSysCookiesInAll = 3000;
inline constexpr std::size_t kQALSysCookieDomainMax = 255;

// The store's bucket hash of a domain: SipHash-2-4 under this process's
// random key (the same domain gives the same hash within a process only).
std::uint32_t QALSysCookieStoreHash(std::string_view domain);

// The cookie text for `url` into *text: the Cookie line (flag 0x1), or a
// Set-Cookie listing with the attributes; `parameters` non-null asks for one
// name. 0, kQALSysNoCookie when there is none (then *text is empty), or a
// failure.
ZYLSysResult QALSysGetCookie(const char* url, const char* parameters, std::string* text, unsigned flags);
// Files each "\r\n"-separated Set-Cookie line received from `url`; 0 or a
// failure (E_FAIL when a cookie was refused).
ZYLSysResult QALSysSetCookie(const char* url, const char* cookie, unsigned flags);
// Forgets every cookie of the store and empties the HTTP handle caches.
ZYLSysResult QALSysBurnCookies();

// The look-up of this process's own store, never asked of the hub (the HTTP
// layer's cookie hook): as QALSysGetCookie with the hub off.
ZYLSysResult QALSysGetCookieLocal(const char* url, const char* parameters, std::string* text, unsigned flags);

// Registers the HTTP layer's cookie hook (once): every request of the layer
// carries the Cookie line of QALSysGetCookieLocal (request form, no import).
void QALSysRegisterCookieHook();

// The store's set (created on the first call; never freed).
ZYLSysHashSet* GetQALCookieCache();

class QALSysCookieMaster {
 public:
  // Hands every stored cookie to the login panel's web view (none here
  // unless the panel offers one). 0.
  static ZYLSysResult CopyToWebView();
  // Once per process with the hub off: loads the private cookie cache and
  // rewrites it from the store. Also registers the HTTP layer's cookie hook.
  // Concurrent first callers wait for the first. 0.
  static ZYLSysResult LoadPrivateCacheOnce(ZYLSysTracer* tracer);
  // The private cache's text compacted: the entries of `content`, then those
  // of `last`, filed by the store's rules into a scratch store (a later entry
  // replaces an earlier one of the same cookie, an expired one deletes it,
  // the store's bounds hold), written back as entries of its persistent,
  // unexpired cookies, oldest first.
  static std::string CompactCacheText(std::string_view content, std::string_view last, ZYLSysTracer* tracer);
  // The number of stored cookies.
  static std::size_t Count();
  // Tests only: empties the store and lets the cache load and the import run
  // again in this process.
  static void ResetForTest();
};

// The private cache's compaction fed the file's entries one by one, in file
// order, then asked for the result: what CompactCacheText answers for the
// same entries. Its memory is bounded by the store's bounds, not by the
// file's length.
class QALSysCookieCacheCompaction {
 public:
  QALSysCookieCacheCompaction();
  ~QALSysCookieCacheCompaction();
  QALSysCookieCacheCompaction(const QALSysCookieCacheCompaction&) = delete;
  QALSysCookieCacheCompaction& operator=(const QALSysCookieCacheCompaction&) = delete;
  void File(const std::string& url, const std::string& text);
  std::string Result(ZYLSysTracer* tracer);

 private:
  struct Scratch;
  std::unique_ptr<Scratch> scratch_;
};

// While one lives on a thread, the persistent cookies that the thread's
// QALSysSetCookie calls store are not appended to the private cache one by
// one: when it ends, those the store still holds go in one write. So a
// cookie the store's bounds evict at once (an answer that floods one site
// with thousands of cookies keeps only the last 50) never reaches the file.
// The drivers hold one around the Set-Cookie lines of an answer. One inside
// another of the same thread does nothing of its own.
class QALSysCookieCacheBatch {
 public:
  QALSysCookieCacheBatch();
  ~QALSysCookieCacheBatch();
  QALSysCookieCacheBatch(const QALSysCookieCacheBatch&) = delete;
  QALSysCookieCacheBatch& operator=(const QALSysCookieCacheBatch&) = delete;

 private:
  bool outer_ = false;
};

// Compacts the private cookie cache (ZYLSysPrivateCookieCache::Compact): one
// entry per cookie, none for the expired ones, another process's appends
// kept.
void QALSysCookiesCleanDB(ZYLSysTracer* tracer);
