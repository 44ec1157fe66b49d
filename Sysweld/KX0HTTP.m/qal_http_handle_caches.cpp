// The session cache, the connection cache and the handle registry (see the
// header).
#include "Sysweld/KX0HTTP.m/qal_http_handle_caches.h"

#include <strings.h>

#include <cstring>
#include <mutex>
#include <string>

#include "Sysweld/KX0HTTP.m/qal_http_async_internet_info.h"
#include "Sysweld/KX0HTTP.m/qal_http_tools.h"
#include "Sysweld/KX0MT01.m/zyl_sys_hash_set.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_trace.h"

namespace {

// Three process-wide tables are kept here: sessions by user-agent text, connections by host, port
// and session, and a registry of bare handle values. A look-up builds a probe on the stack with
// the same key and hash as a stored entry and a handle of 0, and the set's compare function
// matches the two. Stored sessions and connections are heap entries that the set holds by pointer,
// so whoever takes one out deletes it, while registry items own nothing. Callers get copies of
// handles, never pointers to entries.
struct SessionEntry {
  std::string key;
  std::int32_t hash = 0;
  platform::HttpHandle session = 0;
};

struct ConnectionEntry {
  platform::HttpHandle session = 0;
  std::string host;
  std::uint32_t port = 0;
  std::int32_t hash = 0;
  platform::HttpHandle connection = 0;
};

// Reads the hash stored in the entry, so the key must already have been hashed with TableHash when
// the entry or probe was built.
std::uint32_t HashSession(const void* item) {
  return static_cast<std::uint32_t>(static_cast<const SessionEntry*>(item)->hash);
}
// Comparing the hashes first spares most text comparisons. Both sides must have been hashed by
// TableHash, or equal texts would be taken as different.
int SameSession(const void* item, const void* probe) {
  const auto* a = static_cast<const SessionEntry*>(item);
  const auto* b = static_cast<const SessionEntry*>(probe);
  return a->hash == b->hash && strcasecmp(a->key.c_str(), b->key.c_str()) == 0 ? 1 : 0;
}

std::uint32_t HashConnection(const void* item) {
  return static_cast<std::uint32_t>(static_cast<const ConnectionEntry*>(item)->hash);
}
// The stored hash covers the host alone, so entries for one host on ports 80 and 443, or under two
// sessions, share a hash and are told apart only here. The connection handle is not part of the
// key, which lets a probe carry 0 there.
int SameConnection(const void* item, const void* probe) {
  const auto* a = static_cast<const ConnectionEntry*>(item);
  const auto* b = static_cast<const ConnectionEntry*>(probe);
  return a->port == b->port && a->session == b->session && strcasecmp(a->host.c_str(), b->host.c_str()) == 0 ? 1 : 0;
}

// Registry items are the handle values themselves.
std::uint32_t HashRegistered(const void* item) {
  // Keeps the low 32 bits. Two handles that differ only above them get the same hash, and
  // SameRegistered separates them by the whole value.
  return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(item) & 0xFFFFFFFFu);
}
int SameRegistered(const void* item, const void* probe) { return item == probe ? 1 : 0; }
// The result is a number in pointer form and must never be dereferenced or deleted. Handle 0 would
// become a null pointer, which Find and Remove results could not be told from "not found", so the
// registry functions turn 0 away first.
void* AsItem(platform::HttpHandle handle) { return reinterpret_cast<void*>(static_cast<std::uintptr_t>(handle)); }

// The same user agent can have one session in each table. A caller must pick the mutex and the set
// by the same flag.
struct SessionTables {
  std::mutex asyncMutex;  // guards async
  ZYLSysHashSet async{4, HashSession, SameSession};
  std::mutex syncMutex;  // guards sync
  ZYLSysHashSet sync{4, HashSession, SameSession};
};

struct ConnectionTable {
  std::mutex mutex;  // guards set
  ZYLSysHashSet set{40, HashConnection, SameConnection};
};

struct Registry {
  std::mutex mutex;  // guards set
  ZYLSysHashSet set{4, HashRegistered, SameRegistered};
};

// A function-local static is initialised once even when several threads make the first call
// together, so no separate set-up call is needed.
SessionTables& TheSessions() {
  static SessionTables* tables = new SessionTables;  // lives until the process ends
  return *tables;
}
ConnectionTable& TheConnections() {
  static ConnectionTable* table = new ConnectionTable;  // lives until the process ends
  return *table;
}
Registry& TheRegistry() {
  static Registry* registry = new Registry;  // lives until the process ends
  return *registry;
}

// The hash a table files a key under: the key's hash taken on its ASCII
// lower-case form, since keys compare without regard to case (hashing the text
// as written would file "Agent" and "AGENT" in different buckets, where the
// equal key is never found).
std::int32_t TableHash(const char* key) {
  // The text must not be null, as std::string cannot be built from a null pointer; the callers
  // check this first.
  std::string lowered = key;
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return QALHttpHashKey(lowered.c_str());
}

// A report on the "HTTPARCH" tracer of the moment.
ZYLSysResult Report(std::uint32_t requestId, const char* label, const char* text, ZYLSysResult code) {
  ZYLSysTracer* tracer = nullptr;
  QALHttpTools::GetArchTracer(&tracer);
  return QALHttpTools::ReportError(requestId, &tracer, label, text, code, true);
}

// The out-of-memory counterpart of Report, used when a set has no storage or an insertion answers
// a negative value.
ZYLSysResult ReportMemory(std::uint32_t requestId, const char* label, const char* text) {
  ZYLSysTracer* tracer = nullptr;
  QALHttpTools::GetArchTracer(&tracer);
  return QALHttpTools::ReportOutOfMemory(requestId, &tracer, label, text, true);
}

}  // namespace

std::int32_t QALHttpHashKey(const char* text) {
  if (text == nullptr) return 0;
  const std::size_t length = std::strlen(text);
  // Long texts are sampled: 200 bytes give a step of 200 / 64 = 3, so indices 0, 3, ... 198 are
  // read, 67 bytes in all. Long keys that differ only in skipped bytes therefore share a hash, and
  // the text comparison must decide.
  const std::size_t step = length < 128 ? 1 : length / 64;
  std::uint32_t h = 0;
  for (std::size_t i = 0; i < length; i += step) {
    // For "ab" this gives 97 and then 97 * 37 + 98 = 3687. The cast to signed char makes the byte
    // 0xE9 count as -23 whether or not plain char is signed, and the unsigned arithmetic wraps on
    // overflow without undefined behaviour.
    h = h * 37u + static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<signed char>(text[i])));
  }
  return static_cast<std::int32_t>(h & 0x7FFFFFFFu);
}

// Answers 0 both for a key that is not cached and for a failure; only the failures are reported.
platform::HttpHandle ZYLSysGetSession(const char* userAgent, std::uint32_t requestId, bool asynchronous) {
  if (userAgent == nullptr) {
    Report(requestId, "ZYLSysGetSession", "INVALIDARG", E_INVALIDARG);
    return 0;
  }
  SessionTables& tables = TheSessions();
  ZYLSysHashSet& set = asynchronous ? tables.async : tables.sync;
  const SessionEntry probe{userAgent, TableHash(userAgent), 0};
  // Growth replaces the set's storage: even the storage test is made under the lock.
  std::lock_guard<std::mutex> lock(asynchronous ? tables.asyncMutex : tables.syncMutex);
  if (!set.HasStorage()) {
    Report(requestId, "ZYLSysGetSession", "NO CACHE", E_OUTOFMEMORY);
    return 0;
  }
  const auto* found = static_cast<const SessionEntry*>(set.Find(&probe));
  // The handle is copied out while the lock is still held, because a clean-up may delete the entry
  // as soon as it is released.
  return found == nullptr ? 0 : found->session;
}

ZYLSysResult ZYLSysSetSession(const char* userAgent, platform::HttpHandle session, std::uint32_t requestId,
                              bool asynchronous) {
  if (userAgent == nullptr || session == 0) {
    return Report(requestId, "ZYLSysSetSession", "INVALIDARG", E_INVALIDARG);
  }
  SessionTables& tables = TheSessions();
  ZYLSysHashSet& set = asynchronous ? tables.async : tables.sync;
  std::lock_guard<std::mutex> lock(asynchronous ? tables.asyncMutex : tables.syncMutex);
  if (!set.HasStorage()) return ReportMemory(requestId, "ZYLSysSetSession", "lQALHttpSessionCache");
  auto* entry = new SessionEntry{userAgent, TableHash(userAgent), session};
  const int inserted = set.Insert(entry);
  // From here the set holds the entry, and CleanSessions deletes it later.
  if (inserted == 1) return 0;
  delete entry;  // the cached entry stays
  if (inserted < 0) return ReportMemory(requestId, "ZYLSysSetSession", "lQALHttpSessionCache");
  // An equal key was already present. The session passed in was neither stored nor closed, so it
  // is still the caller's to deal with.
  return E_FAIL;
}

namespace {

// Entries are deleted while the set still points to them, so the lock has to stay held until
// RemoveAll has dropped those pointers.
void CleanSessions(std::mutex& mutex, ZYLSysHashSet& set, bool removeCallback) {
  std::lock_guard<std::mutex> lock(mutex);
  for (std::uint32_t i = 0; i < set.GetCount(); ++i) {
    auto* entry = static_cast<SessionEntry*>(set.GetAt(i));
    platform::HttpBackend& layer = platform::HttpLayer();
    // The callback has to be taken off before the close, since the handle must not be used
    // afterwards.
    if (removeCallback) layer.SetStatusCallback(entry->session, nullptr);
    // A failed close is only traced; the entry is still deleted and the walk goes on.
    if (!layer.CloseHandle(entry->session)) {
      ZYLSysTracer* tracer = nullptr;
      QALHttpTools::GetArchTracer(&tracer);
      if (tracer != nullptr) {
        tracer->ReportError(__FILE__, __LINE__, "[%08u]\tZYLSysCleanAllSession (InternetCloseHandle Error 0x%x)", 0u,
                            static_cast<unsigned>(ZYLSysResultFromWin32(platform::HttpLastError())));
      }
      ZYLSysTrace::ReleaseTracer(&tracer);
    }
    delete entry;
  }
  set.RemoveAll();
}

}  // namespace

// The two tables are cleaned one after the other, each under its own lock. The answer is 0 even if
// a handle failed to close.
ZYLSysResult ZYLSysCleanAllSession() {
  SessionTables& tables = TheSessions();
  CleanSessions(tables.asyncMutex, tables.async, true);
  CleanSessions(tables.syncMutex, tables.sync, false);
  return 0;
}

platform::HttpHandle ZYLSysGetConnection(const char* host, std::uint32_t port, platform::HttpHandle session,
                                         std::uint32_t requestId, platform::HttpHandle held) {
  if (host == nullptr) {
    Report(requestId, "ZYLSysGetConnection", "INVALIDARG", E_INVALIDARG);
    return 0;
  }
  ConnectionTable& table = TheConnections();
  // Port and session are not checked here: ZYLSysSetConnection refuses a session of 0 and ports
  // above 65535, so such a probe simply finds nothing.
  const ConnectionEntry probe{session, host, port, TableHash(host), 0};
  platform::HttpHandle connection = 0;
  {
    std::lock_guard<std::mutex> lock(table.mutex);
    if (!table.set.HasStorage()) {
      Report(requestId, "ZYLSysGetConnection", "NO CACHE", E_OUTOFMEMORY);
      return 0;
    }
    const auto* found = static_cast<const ConnectionEntry*>(table.set.Find(&probe));
    if (found == nullptr) return 0;
    // Copied so that the entry is not touched after the lock is released, and the option calls
    // below run without holding up other users of the table.
    connection = found->connection;
  }
  // With the default `held` of 0 this is always true, because a connection of 0 is never cached.
  if (connection != held) {
    // The server credentials another request left on the shared connection
    // are not this request's: it answers a challenge with its own or none.
    platform::HttpBackend& layer = platform::HttpLayer();
    layer.SetTextOption(connection, platform::HttpOption::kUserName, std::string());
    layer.SetTextOption(connection, platform::HttpOption::kPassword, std::string());
  }
  return connection;
}

ZYLSysResult ZYLSysSetConnection(const char* host, std::uint32_t port, platform::HttpHandle session,
                                 platform::HttpHandle connection, std::uint32_t requestId) {
  // 65535 is the highest TCP port number. The checks come before the lock and the allocation, so a
  // refused call leaves the table unchanged.
  if (host == nullptr || session == 0 || connection == 0 || port > 65535) {
    return Report(requestId, "ZYLSysSetConnection", "INVALIDARG", E_INVALIDARG);
  }
  ConnectionTable& table = TheConnections();
  std::lock_guard<std::mutex> lock(table.mutex);
  if (!table.set.HasStorage()) return ReportMemory(requestId, "ZYLSysSetConnection", "lQALHttpConnectionCache");
  auto* entry = new ConnectionEntry{session, host, port, TableHash(host), connection};
  const int inserted = table.set.Insert(entry);
  if (inserted == 1) return 0;
  delete entry;  // the cached entry stays
  if (inserted < 0) return ReportMemory(requestId, "ZYLSysSetConnection", "lQALHttpConnectionCache");
  // The key already has a connection, which stays in use; the new handle is not closed here and
  // remains with the caller.
  return E_FAIL;
}

// The connection argument is ignored: whatever handle is cached under the host, port and session
// is dropped. A key that is not cached also answers 0.
ZYLSysResult ZYLSysDelConnection(const char* host, std::uint32_t port, platform::HttpHandle session,
                                 platform::HttpHandle, std::uint32_t requestId) {
  if (host == nullptr || session == 0 || port > 65535) {
    return Report(requestId, "ZYLSysDelConnection", "INVALIDARG", E_INVALIDARG);
  }
  ConnectionTable& table = TheConnections();
  const ConnectionEntry probe{session, host, port, TableHash(host), 0};
  std::lock_guard<std::mutex> lock(table.mutex);
  if (!table.set.HasStorage()) return ReportMemory(requestId, "ZYLSysDelConnection", "lQALHttpConnectionCache");
  while (auto* removed = static_cast<ConnectionEntry*>(table.set.Remove(&probe))) delete removed;
  return 0;
}

ZYLSysResult ZYLSysCleanAllconnection() {
  ConnectionTable& table = TheConnections();
  std::lock_guard<std::mutex> lock(table.mutex);
  for (std::uint32_t i = 0; i < table.set.GetCount(); ++i) {
    auto* entry = static_cast<ConnectionEntry*>(table.set.GetAt(i));
    // The call gets the address of the entry's own field, so the entry must not be deleted until
    // it has returned.
    CloseHandleAsyncNoCB(nullptr, &entry->connection);
    delete entry;
  }
  table.set.RemoveAll();
  return 0;
}

// Registering a value twice answers E_FAIL and keeps the first registration. The error helpers
// receive the address of the local parameter, so the caller's own tracer pointer cannot be changed
// through it.
ZYLSysResult ZYLSysSetHdlSessionConnection(platform::HttpHandle handle, ZYLSysTracer* tracer,
                                           std::uint32_t requestId) {
  if (handle == 0) {
    return QALHttpTools::ReportError(requestId, &tracer, "ZYLSysSetHdlSessionConnection", "INVALIDARG",
                                     E_INVALIDARG, false);
  }
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  if (!registry.set.HasStorage()) {
    return QALHttpTools::ReportOutOfMemory(requestId, &tracer, "ZYLSysSetHdlSessionConnection",
                                           "lQALHttpHdlSessionConnectionCache", false);
  }
  const int inserted = registry.set.Insert(AsItem(handle));
  if (inserted == 1) return 0;
  if (inserted < 0) {
    return QALHttpTools::ReportOutOfMemory(requestId, &tracer, "ZYLSysSetHdlSessionConnection",
                                           "lQALHttpHdlSessionConnectionCache", false);
  }
  return QALHttpTools::ReportError(requestId, &tracer, "ZYLSysSetHdlSessionConnection", "End", E_FAIL, false);
}

ZYLSysResult ZYLSysDelHdlSessionConnection(platform::HttpHandle handle, ZYLSysTracer*, std::uint32_t) {
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  // Unlike registration, removing handle 0 is quietly accepted with 0 and no report.
  if (!registry.set.HasStorage() || handle == 0) return 0;
  // Remove hands back the item itself, which is non-null for a non-zero handle, so null marks the
  // point where no equal value is left.
  while (registry.set.Remove(AsItem(handle)) != nullptr) {
  }
  return 0;
}

bool IsHdlInSessionConnection(platform::HttpHandle handle, ZYLSysTracer* tracer, std::uint32_t requestId) {
  if (handle == 0) {
    QALHttpTools::ReportError(requestId, &tracer, "IsHdlInSessionConnection", "INVALIDARG", E_INVALIDARG, false);
    return false;
  }
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  // A registry without storage answers false, just like an unregistered handle, and is not
  // reported. The answer holds only for the moment of the look-up, as another thread may change
  // the registry once the lock is released.
  return registry.set.HasStorage() && registry.set.Find(AsItem(handle)) != nullptr;
}

ZYLSysResult ZYLSysCleanAllHdlSessionConnection() {
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  // The items are plain values, so there is nothing to delete, and the handles they name are not
  // closed.
  registry.set.RemoveAll();
  return 0;
}
