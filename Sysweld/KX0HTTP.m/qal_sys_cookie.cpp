#include "Sysweld/KX0HTTP.m/qal_sys_cookie.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "Sysweld/KX0HTTP.m/qal_http_client.h"
#include "Sysweld/KX0HTTP.m/qal_http_cookie.h"
#include "Sysweld/KX0HTTP.m/qal_http_handle_caches.h"
#include "Sysweld/KX0HTTP.m/qal_http_tools.h"
#include "Sysweld/KX0HTTP.m/qal_http_trace_mask.h"
#include "Sysweld/KX0HTTP.m/qal_http_url.h"
#include "Sysweld/KX0HTTP.m/zyl_communication_hub.h"
#include "Sysweld/KX0HTTP.m/zyl_sys_login_services.h"
#include "Sysweld/KX0HTTP.m/zyl_sys_private_cookie_cache.h"
#include "Sysweld/KX0HTTP.m/zyl_sys_web_panel_app.h"
#include "Sysweld/KX0MT01.m/zyl_sys_hash_set.h"
#include "Sysweld/QALSysTS00.m/qal_env.h"
#include "Sysweld/QALSysTS00.m/qal_unicode_string.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_args.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_trace.h"
#include "platform/http_client.h"
#include "platform/random.h"

namespace {

ZYLSysTracer* MakeTracer(const char* name) {
  ZYLSysTracer* slot = nullptr;
  ZYLSysTrace::CreateTracer(&slot, name);
  return slot;
}

ZYLSysTracer* MasterTracer() {
  static ZYLSysTracer* const tracer = MakeTracer("QALSysCookieMaster");
  return tracer;
}

// Failures are reported on "COOKIE".
ZYLSysResult Report(const char* label, const char* detail, ZYLSysResult code) {
  static ZYLSysTracer* tracer = MakeTracer("COOKIE");
  return QALHttpTools::ReportError(0, &tracer, label, detail, code, false);
}

std::int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool StartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

std::uint32_t HashOfCookie(const void* item) { return static_cast<const QALHttpCookie*>(item)->storeHash; }

// SipHash-2-4 through OpenSSL: one context keyed once per process with random
// bytes (it lives until the process ends, as the store does); each thread
// hashes with a copy of its own, set back to the key for every hash.
struct MacContextFree {
  void operator()(EVP_MAC_CTX* context) const { EVP_MAC_CTX_free(context); }
};
using MacContext = std::unique_ptr<EVP_MAC_CTX, MacContextFree>;

const EVP_MAC_CTX* KeyedContext() {
  static const EVP_MAC_CTX* const keyed = []() -> EVP_MAC_CTX* {
    unsigned char key[16];
    if (platform::FillRandom(key, sizeof key)) return nullptr;
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
    MacContext context(mac != nullptr ? EVP_MAC_CTX_new(mac) : nullptr);
    EVP_MAC_free(mac);
    const bool keyedOk = context != nullptr && EVP_MAC_init(context.get(), key, sizeof key, nullptr) == 1;
    OPENSSL_cleanse(key, sizeof key);
    return keyedOk ? context.release() : nullptr;
  }();
  return keyed;
}
int SameCookie(const void* item, const void* probe) {
  return static_cast<const QALHttpCookie*>(item)->SameIdentity(*static_cast<const QALHttpCookie*>(probe)) ? 1 : 0;
}

// A store. `lock` guards every field; the set owns its cookies (deleted on
// removal). The process has one (TheStore); a compaction of the private
// cache files the cache's entries into a scratch one, by the same rules.
struct Store {
  Store() : set(new ZYLSysHashSet(53, HashOfCookie, SameCookie)) {}
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  std::shared_mutex lock;
  ZYLSysHashSet* set = nullptr;
  // Ordered: a hashed map's fixed hash could be made to collide too.
  std::map<std::string, std::size_t> perDomain;
  std::map<std::uint64_t, QALHttpCookie*> byAge;
  std::uint64_t nextSequence = 1;
};

Store& TheStore() {
  static Store* const store = new Store;  // lives until the process ends
  return *store;
}

// ---- Changes of the store (its lock held) ---------------------------------------

void Forget(Store& store, QALHttpCookie* cookie) {
  store.set->Remove(cookie);
  store.byAge.erase(cookie->sequence);
  auto count = store.perDomain.find(cookie->domain);
  if (count != store.perDomain.end() && --count->second == 0) store.perDomain.erase(count);
  delete cookie;
}

Store::~Store() {
  while (!byAge.empty()) Forget(*this, byAge.begin()->second);
  delete set;
}

// 1 inserted, -1 failure.
int File(Store& store, QALHttpCookie* cookie) {
  cookie->sequence = store.nextSequence++;
  if (cookie->creation == 0) cookie->creation = cookie->sequence;
  const int inserted = store.set->Insert(cookie);
  if (inserted != 1) return -1;
  store.byAge.emplace(cookie->sequence, cookie);
  ++store.perDomain[cookie->domain];
  return 1;
}

std::vector<QALHttpCookie*> CookiesOfDomain(const Store& store, const std::string& domain) {
  std::vector<QALHttpCookie*> found;
  for (void* item = store.set->FindByHash(QALSysCookieStoreHash(domain)); item != nullptr;
       item = store.set->FindNext(item)) {
    auto* cookie = static_cast<QALHttpCookie*>(item);
    if (cookie->domain == domain) found.push_back(cookie);
  }
  return found;
}

// Makes room for one more cookie of the domain: expired cookies go first,
// then the oldest (of the domain, or of the store).
void MakeRoom(Store& store, const std::string& domain, std::int64_t now) {
  auto count = store.perDomain.find(domain);
  if (count != store.perDomain.end() && count->second >= kQALSysCookiesPerDomain) {
    std::vector<QALHttpCookie*> mine = CookiesOfDomain(store, domain);
    std::sort(mine.begin(), mine.end(),
              [](const QALHttpCookie* a, const QALHttpCookie* b) { return a->sequence < b->sequence; });
    std::size_t present = mine.size();
    for (QALHttpCookie*& cookie : mine) {
      if (cookie->IsExpired(now)) {
        Forget(store, cookie);
        cookie = nullptr;
        --present;
      }
    }
    for (QALHttpCookie* cookie : mine) {
      if (present < kQALSysCookiesPerDomain) break;
      if (cookie == nullptr) continue;
      Forget(store, cookie);
      --present;
    }
  }
  if (store.byAge.size() >= kQALSysCookiesInAll) {
    std::vector<QALHttpCookie*> expired;
    for (const auto& [sequence, cookie] : store.byAge) {
      if (cookie->IsExpired(now)) expired.push_back(cookie);
    }
    for (QALHttpCookie* cookie : expired) Forget(store, cookie);
    while (store.byAge.size() >= kQALSysCookiesInAll) Forget(store, store.byAge.begin()->second);
  }
}

// Files one parsed cookie as a set does (the store's lock held). A stored
// cookie of the same identity is removed, unless the new one names a domain
// its URL may not set (it then never touches that domain's cookies). Then an
// invalid cookie, or any cookie while `refuse` is set (an earlier line of the
// same call was refused), is not stored: -1. An expired one is not stored
// either (setting an expired cookie is how a server deletes one): 0.
// Otherwise room is made and the store takes it: 1 and *inserted, or -1
// when the set refuses it. A domain longer than a DNS name is refused (-1).
int FileCookie(Store& store, std::unique_ptr<QALHttpCookie>& parsed, bool refuse, std::int64_t now,
               ZYLSysTracer* tracer, QALHttpCookie** inserted) {
  *inserted = nullptr;
  if (parsed->domain.size() > kQALSysCookieDomainMax) return -1;
  parsed->storeHash = QALSysCookieStoreHash(parsed->domain);
  if (parsed->domainAccepted) {
    if (auto* stored = static_cast<QALHttpCookie*>(store.set->Find(parsed.get()))) {
      if (tracer != nullptr) tracer->Print("\tQALSysSetCookie cookie=<%s> Deleted", stored->name.c_str());
      parsed->creation = stored->creation;
      Forget(store, stored);
    }
  }
  if (parsed->valid == 0 || refuse) return -1;
  if (parsed->IsExpired(now)) return 0;
  MakeRoom(store, parsed->domain, now);
  if (File(store, parsed.get()) != 1) return -1;
  *inserted = parsed.release();
  return 1;
}

// A set's line as the store reads it: "Cookie: " gets "Set-" in front, a
// line without "Cookie: " gets "Set-Cookie: " in front, other lines stay.
std::string NormalisedLine(std::string_view text) {
  std::string line(text);
  if (StartsWith(line, "Cookie: ")) {
    line.insert(0, "Set-");
  } else if (line.find("Cookie: ") == std::string::npos) {
    line.insert(0, "Set-Cookie: ");
  }
  return line;
}

// The schemes a cookie may be set for.
bool HasCookieScheme(std::string_view url) {
  return StartsWith(url, "https://") || StartsWith(url, "wss://") || StartsWith(url, "http://") ||
         StartsWith(url, "ws://");
}

// The cache's content from the store: every persistent cookie not expired.
std::string CacheContent(const Store& store, std::int64_t now, ZYLSysTracer* tracer) {
  std::string content;
  for (const auto& [sequence, cookie] : store.byAge) {
    if (!cookie->IsPersistent() || cookie->IsExpired(now)) continue;
    if (tracer != nullptr) {
      tracer->Print("\tQALSysCookiesCleanDB cookie name=<%s>, cookie value=<***>", cookie->name.c_str());
      tracer->Print("\t\tProperties: path=<%s>, Secure=<%s>, HttpOnly=<%s>, Domain=<%s>", cookie->path.c_str(),
                    cookie->secure != 0 ? "true" : "false", cookie->httpOnly != 0 ? "true" : "false",
                    cookie->domain.c_str());
    }
    content += ZYLSysPrivateCookieCache::EntryOf(*cookie);
  }
  return content;
}

// ---- Once per process -------------------------------------------------------

// The private cache load and the one-time import; a mutex each, so that
// concurrent first callers wait for the first one. Resettable for tests.
std::mutex gLoadMutex;
bool gLoaded = false;
std::mutex gImportMutex;
bool gImported = false;
ZYLSysResult gImportStatus = 0;

}  // namespace

void QALSysRegisterCookieHook() {
  static std::once_flag once;
  std::call_once(once, [] {
    platform::SetHttpCookieHook([](const std::string& url) -> std::string {
      std::string line;
      if (QALSysGetCookieLocal(url.c_str(), nullptr, &line, kQALSysCookieRequestForm | kQALSysCookieNoImport) != 0) {
        return {};
      }
      // "Cookie: a=1; b=2\r\n" -> "a=1; b=2"
      static constexpr std::string_view kPrefix = "Cookie: ";
      if (StartsWith(line, kPrefix)) line.erase(0, kPrefix.size());
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      return line;
    });
  });
}

namespace {

// The one-time import of the cookies the system or the web view holds. There
// is no system jar here (the HTTP layer keeps none); only a login panel that
// offers a web view has cookies to give.
ZYLSysResult ImportOSCookies(const char* url) {
  if (IsZYLCommunicationHubOn()) return 0;
  static const bool noMaster = QALGetEnvU("QALHTTPCookieNoMaster");
  if (noMaster) return 0;
  if (QALSysUseWebView2()) {
    QALUnicodeString scratch;
    return FuncGetCookiesWebView2(QALUnicodeString::FromUTF8(url), scratch);
  }
  return 0;
}

void ImportOnce(const char* url) {
  std::lock_guard<std::mutex> hold(gImportMutex);
  if (gImported) return;
  gImported = true;
  gImportStatus = ImportOSCookies(url);
}

// ---- The hub's commands ---------------------------------------------------------

// GET http://127.0.0.1:<hub port><target>: the leading number of the answer,
// and the text after its first line feed into *text.
ZYLSysResult AskHub(const std::string& target, std::string* text) {
  const std::string url = "http://127.0.0.1:" + std::to_string(GetZYLCommunicationHubPort()) + target;
  QALHttpClientEx client(true);
  void* body = nullptr;
  int length = 0;
  const ZYLSysResult sent = client.Get(url.c_str(), 0x400000, &body, &length, nullptr);
  std::unique_ptr<void, decltype(&std::free)> owned(body, &std::free);
  if (sent != 0) return sent;
  if (body == nullptr || length <= 0) return E_FAIL;
  const std::string answer(static_cast<const char*>(body), static_cast<std::size_t>(length));
  const ZYLSysResult result = static_cast<ZYLSysResult>(std::strtol(answer.c_str(), nullptr, 10));
  if (text != nullptr) {
    const std::size_t lineFeed = answer.find('\n');
    text->clear();
    if (lineFeed != std::string::npos) text->assign(answer, lineFeed + 1, std::string::npos);
  }
  return result;
}

// The argument store's mirror: with the hub on, the hub gets every argument
// this process sets.
void MirrorArgumentToHub(const std::string& target) {
  if (!IsZYLCommunicationHubOn()) return;
  static ZYLSysTracer* tracer = nullptr;
  QALHttpTools::GetArchTracer(&tracer);
  if (tracer != nullptr) {
    // The name and value as the target carries them, the value masked when
    // the name is a secret.
    auto field = [&target](std::string_view key) {
      const std::size_t at = target.find(key);
      if (at == std::string::npos) return std::string();
      const std::size_t start = at + key.size();
      const std::size_t end = target.find('&', start);
      return target.substr(start, end == std::string::npos ? std::string::npos : end - start);
    };
    const std::string name = field("ArgName=");
    tracer->Print("ZYLSysTSAddArg mirror ArgName=<%s> / ArgValue=<%s>", name.c_str(),
                  ZYLSysArgValueForTrace(name, field("ArgValue=")).c_str());
  }
  QALHttpClientEx client(true);
  void* body = nullptr;
  int length = 0;
  const std::string url = "http://localhost:" + std::to_string(GetZYLCommunicationHubPort()) + target;
  client.Get(url.c_str(), 0x400000, &body, &length, nullptr);
  std::free(body);
}

// Installed with the store: every program that links the HTTP stack mirrors.
const bool gMirrorInstalled = [] {
  ZYLSysTSSetArgMirror(&MirrorArgumentToHub);
  return true;
}();

// ---- Look-up --------------------------------------------------------------------

// RFC 6265 section 5.1.4.
bool PathMatches(std::string_view cookiePath, std::string_view requestPath) {
  if (cookiePath.empty()) return true;
  if (!StartsWith(requestPath, cookiePath)) return false;
  return requestPath.size() == cookiePath.size() || cookiePath.back() == '/' ||
         requestPath[cookiePath.size()] == '/';
}

void AppendCookie(std::string& out, const QALHttpCookie& cookie, unsigned flags) {
  if (out.empty()) {
    out = (flags & kQALSysCookieRequestForm) != 0 ? "Cookie: " : "Set-Cookie: ";
  } else if ((flags & kQALSysCookieOnePerLine) != 0) {
    out += (flags & kQALSysCookieRequestForm) != 0 ? "\r\nCookie: " : "\r\nSet-Cookie: ";
  } else {
    out += "; ";
  }
  out += cookie.name + "=" + cookie.value;
  if ((flags & kQALSysCookieRequestForm) != 0) return;
  out += "; Path=" + cookie.path;
  if (!cookie.hostOnly) out += "; Domain=" + cookie.domain;
  if (!cookie.expiresText.empty()) out += "; Expires=" + cookie.expiresText;
  if (!cookie.sameSiteText.empty()) out += "; SameSite=" + cookie.sameSiteText;
  if (!cookie.maxAgeText.empty()) out += "; Max-Age=" + cookie.maxAgeText;
  if (cookie.secure != 0) out += "; Secure";
  if (cookie.httpOnly != 0) out += "; HttpOnly";
}

std::string LowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

// ---- Store ----------------------------------------------------------------------

std::uint32_t QALSysCookieStoreHash(std::string_view domain) {
  thread_local const MacContext context(KeyedContext() != nullptr ? EVP_MAC_CTX_dup(KeyedContext()) : nullptr);
  unsigned char digest[EVP_MAX_MD_SIZE];
  std::size_t length = 0;
  if (context != nullptr && EVP_MAC_init(context.get(), nullptr, 0, nullptr) == 1 &&
      EVP_MAC_update(context.get(), reinterpret_cast<const unsigned char*>(domain.data()), domain.size()) == 1 &&
      EVP_MAC_final(context.get(), digest, &length, sizeof digest) == 1 && length >= sizeof(std::uint32_t)) {
    std::uint32_t hash = 0;
    std::memcpy(&hash, digest, sizeof hash);
    return hash;
  }
  // Without SipHash from OpenSSL the key hash serves: the same look-ups,
  // only not keyed.
  return QALHttpCookieKeyHash(domain);
}

ZYLSysHashSet* GetQALCookieCache() {
  // The set's storage is replaced when it grows or shrinks under the write
  // lock, so it is looked at under the read lock.
  Store& store = TheStore();
  std::shared_lock<std::shared_mutex> hold(store.lock);
  return store.set != nullptr && store.set->HasStorage() ? store.set : nullptr;
}

std::size_t QALSysCookieMaster::Count() {
  Store& store = TheStore();
  std::shared_lock<std::shared_mutex> hold(store.lock);
  return store.byAge.size();
}

void QALSysCookieMaster::ResetForTest() {
  Store& store = TheStore();
  {
    std::unique_lock<std::shared_mutex> hold(store.lock);
    while (!store.byAge.empty()) Forget(store, store.byAge.begin()->second);
  }
  ZYLSysPrivateCookieCache::CountAppendsAnew();
  std::lock_guard<std::mutex> load(gLoadMutex);
  std::lock_guard<std::mutex> import(gImportMutex);
  gLoaded = false;
  gImported = false;
  gImportStatus = 0;
}

ZYLSysResult QALSysCookieMaster::LoadPrivateCacheOnce(ZYLSysTracer* tracer) {
  QALSysRegisterCookieHook();
  std::lock_guard<std::mutex> hold(gLoadMutex);
  if (gLoaded) return 0;
  gLoaded = true;
  if (IsZYLCommunicationHubOn()) return 0;
  ZYLSysTracer* const trace = tracer != nullptr ? tracer : MasterTracer();
  ZYLSysPrivateCookieCache* cache = ZYLSysPrivateCookieCache::Open(trace);
  if (cache == nullptr) return 0;
  // The file is compacted in one step under its lock (so no other process's
  // append falls between the read and the replacement), then what it holds
  // is filed; without the lock it is only read.
  std::string compacted;
  if (cache->Compact("", &compacted) == 0) {
    ZYLSysPrivateCookieCache::Replay(compacted);
  } else {
    cache->Load();
  }
  ZYLSysPrivateCookieCache::Destroy(&cache);
  return 0;
}

struct QALSysCookieCacheCompaction::Scratch {
  Store store;
  std::int64_t now = Now();
};

QALSysCookieCacheCompaction::QALSysCookieCacheCompaction() : scratch_(std::make_unique<Scratch>()) {}

QALSysCookieCacheCompaction::~QALSysCookieCacheCompaction() = default;

void QALSysCookieCacheCompaction::File(const std::string& url, const std::string& text) {
  if (!HasCookieScheme(url)) return;
  auto parsed = std::make_unique<QALHttpCookie>(std::string_view(url), NormalisedLine(text));
  QALHttpCookie* inserted = nullptr;
  if (parsed->cookieText.size() > 12) FileCookie(scratch_->store, parsed, false, scratch_->now, nullptr, &inserted);
}

std::string QALSysCookieCacheCompaction::Result(ZYLSysTracer* tracer) {
  return CacheContent(scratch_->store, scratch_->now, tracer);
}

std::string QALSysCookieMaster::CompactCacheText(std::string_view content, std::string_view last,
                                                 ZYLSysTracer* tracer) {
  QALSysCookieCacheCompaction compaction;
  const auto file = [&compaction](const std::string& url, const std::string& text) { compaction.File(url, text); };
  ZYLSysPrivateCookieCache::ForEachEntry(content, file);
  ZYLSysPrivateCookieCache::ForEachEntry(last, file);
  return compaction.Result(tracer);
}

namespace {

// The batch of this thread, or null: the arrivals (sequences) of the
// persistent cookies stored under it, in order.
thread_local std::vector<std::uint64_t>* tBatch = nullptr;

// Appends to the cache the entries of the cookies among `sequences` that the
// store still holds, in one write, then compacts the file when the appends
// since its last compaction outgrew their bound (the store's exclusive lock
// held, as every write of the file from the store is).
void AppendHeld(Store& store, ZYLSysPrivateCookieCache* cache, const std::vector<std::uint64_t>& sequences) {
  std::string entries;
  std::size_t count = 0;
  for (const std::uint64_t sequence : sequences) {
    const auto found = store.byAge.find(sequence);
    if (found == store.byAge.end()) continue;
    const std::string entry = ZYLSysPrivateCookieCache::EntryOf(*found->second);
    if (entry.empty()) continue;
    entries += entry;
    ++count;
  }
  if (count != 0 && cache->AppendEntries(entries, count) == 0 && ZYLSysPrivateCookieCache::OutgrewItsBound()) {
    cache->Compact("", nullptr);
  }
}

}  // namespace

QALSysCookieCacheBatch::QALSysCookieCacheBatch() {
  if (tBatch != nullptr) return;
  tBatch = new std::vector<std::uint64_t>;
  outer_ = true;
}

QALSysCookieCacheBatch::~QALSysCookieCacheBatch() {
  if (!outer_) return;
  std::unique_ptr<std::vector<std::uint64_t>> sequences(tBatch);
  tBatch = nullptr;
  if (sequences->empty() || IsZYLCommunicationHubOn()) return;
  ZYLSysPrivateCookieCache* cache = ZYLSysPrivateCookieCache::Open(MasterTracer());
  if (cache == nullptr) return;
  Store& store = TheStore();
  {
    std::unique_lock<std::shared_mutex> hold(store.lock);
    AppendHeld(store, cache, *sequences);
  }
  ZYLSysPrivateCookieCache::Destroy(&cache);
}

void QALSysCookiesCleanDB(ZYLSysTracer* tracer) {
  ZYLSysPrivateCookieCache* cache = ZYLSysPrivateCookieCache::Open(tracer);
  if (cache == nullptr) return;
  cache->Compact("", nullptr);
  ZYLSysPrivateCookieCache::Destroy(&cache);
}

ZYLSysResult QALSysCookieMaster::CopyToWebView() {
  const bool disabled = ZYLSysUsesLegacyPanel();
  Store& store = TheStore();
  // The cookies are taken under the lock and handed over after it: the web
  // view answers on its own thread, which files the cookies it receives in
  // this store (and so takes the lock) before it answers.
  std::vector<std::pair<std::string, std::string>> cookies;
  {
    std::unique_lock<std::shared_mutex> hold(store.lock);
    for (const auto& [sequence, cookie] : store.byAge) {
      if (disabled || !IsWebview2EnvAvailable()) break;
      std::string text = cookie->cookieText;
      const std::size_t prefix = text.find("Set-Cookie: ");
      if (prefix != std::string::npos) text.erase(prefix, 12);
      cookies.emplace_back(cookie->url, std::move(text));
    }
  }
  for (const auto& [url, text] : cookies) {
    FuncSetCookiesWebView2(QALUnicodeString::FromUTF8(url), QALUnicodeString::FromUTF8(text));
  }
  return 0;
}

// ---- Entry points ---------------------------------------------------------------

ZYLSysResult QALSysSetCookie(const char* url, const char* cookie, unsigned flags) {
  static constexpr const char* kLabel = "QALHttpCookie->QALSysSetCookie";
  if (IsZYLCommunicationHubOn()) return S_OK;
  ZYLSysTracer* const tracer = MasterTracer();
  if ((flags & kQALSysCookieNoCache) == 0) QALSysCookieMaster::LoadPrivateCacheOnce(tracer);
  QALHttpTools::Initialize(tracer);
  if (url == nullptr || cookie == nullptr) return Report(kLabel, "INVALIDARG", E_INVALIDARG);
  if (!HasCookieScheme(url)) return Report(kLabel, "No Protocol", E_FAIL);
  if (GetQALCookieCache() == nullptr) return Report(kLabel, "GetQALCookieCache FAILED", E_FAIL);
  ZYLSysPrivateCookieCache* cache =
      (flags & kQALSysCookieNoCache) == 0 ? ZYLSysPrivateCookieCache::Open(tracer) : nullptr;
  struct CacheCloser {
    ZYLSysPrivateCookieCache** slot;
    ~CacheCloser() { ZYLSysPrivateCookieCache::Destroy(slot); }
  } closer{&cache};

  Store& store = TheStore();
  ZYLSysResult status = 0;
  std::string_view rest = cookie;
  while (!rest.empty()) {
    const std::size_t end = rest.find("\r\n");
    const std::string line = NormalisedLine(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    auto parsed = std::make_unique<QALHttpCookie>(std::string_view(url), line);
    if (parsed->cookieText.size() <= 12) return Report("QALSysSetCookie", "Cookie", E_OUTOFMEMORY);
    if (QALSysUseWebView2() && (flags & kQALSysCookieNotToWebView) == 0) {
      const ZYLSysResult given = FuncSetCookiesWebView2(QALUnicodeString::FromUTF8(url), QALUnicodeString::FromUTF8(line));
      if (given < 0 && tracer != nullptr) {
        tracer->Print("\tQALSysSetCookie FuncSetCookiesWebView2 <URL=%s> <Cookie=***>", QALHttpMaskForTrace(url).c_str());
      }
    }
    std::unique_lock<std::shared_mutex> hold(store.lock);
    const std::int64_t now = Now();
    QALHttpCookie* inserted = nullptr;
    const int filed = FileCookie(store, parsed, status < 0, now, tracer, &inserted);
    if (filed < 0) {
      status = E_FAIL;
      continue;
    }
    if (filed > 0) status = 1;
    // The file follows the store: a persistent cookie is appended; an
    // expired one (a deletion) rewrites the file without it, from the file's
    // own entries, so those another process appended meanwhile stay.
    if (cache != nullptr && (inserted != nullptr ? inserted : parsed.get())->IsPersistent()) {
      if (inserted != nullptr && tBatch != nullptr) {
        tBatch->push_back(inserted->sequence);  // appended when the batch ends, if still held
      } else if (inserted != nullptr) {
        AppendHeld(store, cache, {inserted->sequence});
      } else {
        cache->Compact(ZYLSysPrivateCookieCache::EntryOf(*parsed), nullptr);
      }
    }
    if (tracer != nullptr && inserted != nullptr) {
      tracer->Print("\tQALSysSetCookie cookie=<%s> domain=<%s> stored", inserted->name.c_str(),
                    inserted->domain.c_str());
    }
  }
  if (status < 0) return Report(kLabel, "End", E_FAIL);
  if (tracer != nullptr) tracer->Print("\tQALSysSetCookie OK");
  return S_OK;
}

ZYLSysResult QALSysGetCookieLocal(const char* url, const char* parameters, std::string* text, unsigned flags) {
  static constexpr const char* kLabel = "QALHttpCookie->QALSysGetCookie";
  if (url == nullptr || text == nullptr) return Report(kLabel, "INVALIDARG", E_INVALIDARG);
  text->clear();
  ZYLSysTracer* const tracer = MasterTracer();
  QALHttpTools::Initialize(tracer);
  QALSysCookieMaster::LoadPrivateCacheOnce(tracer);
  if (GetQALCookieCache() == nullptr) return Report(kLabel, "GetQALCookieCache FAILED", E_INVALIDARG);
  const bool secure = StartsWith(url, "https://") || StartsWith(url, "wss://");
  if ((flags & kQALSysCookieNoImport) == 0) {
    ImportOnce(url);
    if (gImportStatus < 0) Report("QALSysCookieMaster::SetCookieFromMaster", "QALSysGetOSCookieFromRoot", E_FAIL);
  }
  const QALHttpUrl parsed(url, std::strlen(url));
  if (parsed.status != 0 || parsed.components.hostName == nullptr) {
    return Report(kLabel, "URL is not valid", E_INVALIDARG);
  }
  const std::string host = LowerAscii(std::string_view(parsed.components.hostName, parsed.components.hostNameLength));
  const std::string requestPath = parsed.components.urlPath != nullptr
                                      ? std::string(parsed.components.urlPath, parsed.components.urlPathLength)
                                      : std::string("/");
  // The cookies of the host and of each domain above it. A lookup that meets
  // no expired cookie changes nothing, so it runs under the shared lock,
  // beside the other requests' lookups; one that meets one runs again under
  // the exclusive lock and forgets the expired ones on its way.
  std::string out;
  std::vector<std::string> names;  // of the cookies taken, for the trace
  Store& store = TheStore();
  auto collect = [&](bool forgetExpired) {
    out.clear();
    names.clear();
    std::vector<QALHttpCookie*> taken;
    const std::int64_t now = Now();
    for (std::size_t i = host.size() + 1; i-- > 0;) {
      if (i != 0 && (i == host.size() || host[i] != '.')) continue;
      // Longer suffixes follow: none can be a stored domain.
      if ((i == 0 ? host.size() : host.size() - i - 1) > kQALSysCookieDomainMax) break;
      const std::string candidate = i == 0 ? host : host.substr(i + 1);
      std::vector<QALHttpCookie*> expired;
      for (void* item = store.set->FindByHash(QALSysCookieStoreHash(candidate)); item != nullptr;
           item = store.set->FindNext(item)) {
        auto* cookie = static_cast<QALHttpCookie*>(item);
        if (cookie->domain != candidate) continue;
        if (cookie->IsExpired(now)) {
          if (!forgetExpired) return false;
          expired.push_back(cookie);
          continue;
        }
        if (cookie->hostOnly && i != 0) continue;
        if (cookie->secure != 0 && !secure) continue;
        if (!PathMatches(cookie->path, requestPath)) continue;
        if (parameters != nullptr && cookie->name != parameters) continue;
        taken.push_back(cookie);
      }
      for (QALHttpCookie* cookie : expired) Forget(store, cookie);
    }
    // RFC 6265 section 5.4, over the cookies of every domain together:
    // longer paths first, then the earlier created cookie.
    std::sort(taken.begin(), taken.end(), [](const QALHttpCookie* a, const QALHttpCookie* b) {
      return a->path.size() != b->path.size() ? a->path.size() > b->path.size() : a->creation < b->creation;
    });
    for (const QALHttpCookie* cookie : taken) {
      if (tracer != nullptr) names.push_back(cookie->name);
      AppendCookie(out, *cookie, flags);
    }
    return true;
  };
  bool collected;
  {
    std::shared_lock<std::shared_mutex> hold(store.lock);
    collected = collect(false);
  }
  if (!collected) {
    std::unique_lock<std::shared_mutex> hold(store.lock);
    collect(true);
  }
  for (const std::string& name : names) {
    tracer->Print("\tQALSysGetCookie add to output cookie name=<%s>, cookie value=<***>", name.c_str());
  }
  if (flags != 0 && !out.empty()) out += "\r\n";
  if (tracer != nullptr) tracer->Print("\tQALSysGetCookie output cookies=<%s>", out.empty() ? "" : "***");
  const bool found = flags == 0 ? !out.empty() : out.size() > 8;
  if (!found) {
    Report(kLabel, "End", kQALSysNoCookie);
    return kQALSysNoCookie;
  }
  *text = std::move(out);
  return S_OK;
}

ZYLSysResult QALSysGetCookie(const char* url, const char* parameters, std::string* text, unsigned flags) {
  if (url == nullptr || text == nullptr) {
    return Report("QALHttpCookie->QALSysGetCookie", "INVALIDARG", E_INVALIDARG);
  }
  text->clear();
  if (!IsZYLCommunicationHubOn()) return QALSysGetCookieLocal(url, parameters, text, flags);
  std::string target = "/VqHub/GetCookie?Url=" + ZYLSysArgPercentEncode(url);
  if (parameters != nullptr) target += "&Params=" + ZYLSysArgPercentEncode(parameters);
  if (flags != 0) target += "&Flags=" + std::to_string(flags);
  return AskHub(target, text);
}

ZYLSysResult QALSysBurnCookies() {
  static ZYLSysTracer* const http = MakeTracer("HTTP");
  if (http != nullptr) http->Print("QALHttpCookie->QALSysBurnCookies!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!");
  if (IsZYLCommunicationHubOn()) return AskHub("/VqHub/BurnCookie", nullptr);
  ZYLSysTracer* const tracer = MasterTracer();
  {
    Store& store = TheStore();
    std::unique_lock<std::shared_mutex> hold(store.lock);
    while (!store.byAge.empty()) {
      QALHttpCookie* cookie = store.byAge.begin()->second;
      if (tracer != nullptr) {
        tracer->Print("\tQALSysBurnCookies cookie name=<%s>, cookie value=<***>", cookie->name.c_str());
      }
      Forget(store, cookie);
    }
  }
  ZYLSysCleanAllconnection();
  ZYLSysCleanAllSession();
  ZYLSysCleanAllHdlSessionConnection();
  if (QALSysUseWebView2()) {
    const ZYLSysResult deleted = FuncDeleteAllCookieWebview2();
    if (deleted < 0 && tracer != nullptr) {
      tracer->Print("\tQALSysBurnCookiesWebview FuncDeleteAllCookieWebview2 <Error=Ox%x>",
                    static_cast<unsigned>(deleted));
    }
  }
  return S_OK;
}
