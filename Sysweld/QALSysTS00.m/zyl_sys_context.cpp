/*
 * Answers environment look-ups from in-memory stores held by contexts, and keeps track of which
 * context applies to the calling thread. A look-up enters through ZYLSysContextGetEnv, which asks
 * the current context's LifeCycle and, on a miss, that of the manager's main context. One
 * process-wide lock covers store reads and writes, while the context pointers are atomics plus one
 * thread-local slot. ZYLSysContextManager::Get must have run before, since the look-up itself
 * never creates a manager.
 */
#include "Sysweld/QALSysTS00.m/zyl_sys_context.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "Sysweld/KX0MT01.m/zyl_sys_hash_table.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_trace.h"

// ---- LifeCycle -------------------------------------------------------------------

namespace {

// Must stay paired with FreeText: strdup allocates with malloc, so the table's values have to be
// released with free, not delete.
void* CopyText(const void* value) { return ::strdup(static_cast<const char*>(value)); }
void FreeText(void* value) { std::free(value); }
int CompareTexts(const void* a, const void* b) {
  return std::strcmp(static_cast<const char*>(a), static_cast<const char*>(b));
}

}  // namespace

LifeCycle::LifeCycle() {
  ZYLSysHashTableCallbacks callbacks;
  callbacks.copyValue = &CopyText;
  callbacks.freeValue = &FreeText;
  callbacks.compareValues = &CompareTexts;
  overrides_ = std::make_unique<ZYLSysHashTable>(512, 0, callbacks);
  ZYLSysTrace::CreateTracer(&tracer_, "LifeCycle");
}

// Defined here because the header only forward-declares ZYLSysHashTable, and destroying overrides_
// needs the complete type.
LifeCycle::~LifeCycle() { ZYLSysTrace::ReleaseTracer(&tracer_); }

std::optional<std::string> LifeCycle::GetEnv(std::string_view name) const {
  std::lock_guard<ZYLSysMutex> lock(ZYLSysContextLock());
  const std::string key(name);
  if (const void* value = overrides_->Lookup(key.c_str())) {
    // Copied while the lock is held, so the caller's text survives a later overwrite of the entry.
    // An empty value still counts as a hit and ends the search.
    return std::string(static_cast<const char*>(value));
  }
  for (int array = 2; array >= 0; --array) {
    if (const char* value = ZYLSysFindEnvEntry(arrays_[array].view.data(), key.c_str())) {
      return std::string(value);
    }
  }
  return std::nullopt;
}

void LifeCycle::SetOverride(std::string_view name, std::string_view value) {
  std::lock_guard<ZYLSysMutex> lock(ZYLSysContextLock());
  overrides_->Insert(std::string(name).c_str(), std::string(value).c_str());
}

void LifeCycle::AddEntry(int array, std::string_view nameValue) {
  if (array < 0 || array > 2) {
    return;
  }
  std::lock_guard<ZYLSysMutex> lock(ZYLSysContextLock());
  EntryArray& entries = arrays_[array];
  entries.texts.emplace_back(nameValue);
  // The view is rebuilt from scratch because growing `texts` can move its strings, which would
  // leave the earlier c_str() pointers dangling.
  entries.view.clear();
  for (const std::string& text : entries.texts) {
    entries.view.push_back(text.c_str());
  }
  entries.view.push_back(nullptr);
}

const char* ZYLSysFindEnvEntry(const char* const* array, const char* name) {
  if (array == nullptr || name == nullptr || *name == '\0') {
    return nullptr;
  }
  const std::size_t length = std::strlen(name);
  for (; *array != nullptr; ++array) {
    const char* equals = std::strchr(*array, '=');
    // The first '=' must sit exactly at the name's length: for "PATH=/bin", "PATH" matches at
    // offset 4 but "PA" does not. A later '=' belongs to the value.
    if (equals != nullptr && static_cast<std::size_t>(equals - *array) == length &&
        std::memcmp(*array, name, length) == 0) {
      return equals + 1;
    }
  }
  return nullptr;
}

// ---- Contexts --------------------------------------------------------------------

ZYLSysContext::ZYLSysContext() : lifeCycle(std::make_unique<LifeCycle>()) {}
ZYLSysContext::~ZYLSysContext() = default;

namespace {

// The thread's current context; meaningful once gThreadSlotInUse is set (the
// first ZYLSysSetCurrentContext on any thread), until then every thread has
// the main context.
thread_local ZYLSysContext* tCurrentContext = nullptr;
std::atomic<bool> gThreadSlotInUse{false};
// The first non-null context ever made current.
std::atomic<ZYLSysContext*> gMainContext{nullptr};
// Whatever any thread made current last (null included).
std::atomic<ZYLSysContext*> gMostRecentContext{nullptr};
// The manager once it is set up.
std::atomic<ZYLSysContextManager*> gManager{nullptr};

}  // namespace

ZYLSysMutex& ZYLSysContextLock() {
  // Never destroyed: look-ups may run while the process ends.
  static auto* lock = new ZYLSysMutex(1);
  return *lock;
}

// The pointer is stored without taking ownership, so a context must outlive its time as current.
// Passing null clears the thread's own slot but leaves the main context in place.
int ZYLSysSetCurrentContext(ZYLSysContext* context) {
  ZYLSysContext* noMain = nullptr;
  if (context != nullptr && gMainContext.compare_exchange_strong(noMain, context)) {
    gMostRecentContext.store(nullptr);
  }
  gThreadSlotInUse.store(true);
  gMostRecentContext.exchange(context);
  tCurrentContext = context;
  return 0;
}

ZYLSysContext* ZYLSysGetCurrentContext() {
  ZYLSysContext* main = gMainContext.load();
  if (!gThreadSlotInUse.load()) {
    return main;
  }
  ZYLSysContext* own = tCurrentContext;
  // If threads A and B both have the main context and B then sets X, A also gets X; a thread that
  // never set one still gets main. A null set last makes A fall back to main.
  if (own == main) {
    if (ZYLSysContext* mostRecent = gMostRecentContext.load()) {
      return mostRecent;
    }
  }
  return own != nullptr ? own : main;
}

ZYLSysContextManager* ZYLSysContextManager::Existing() { return gManager.load(); }

ZYLSysContextManager* ZYLSysContextManager::Get() {
  if (ZYLSysContextManager* manager = gManager.load()) {
    return manager;
  }
  // Made once, even when several threads ask first; never freed.
  static ZYLSysContextManager* made = [] {
    auto* manager = new ZYLSysContextManager;
    ZYLSysContext* main = nullptr;
    if (manager->GetMainContext(&main) == 0) {
      main->name = "Main";
      main->description = "Main context.";
    }
    // Published only after the main context was set up, so Existing() does not expose a half-built
    // manager.
    gManager.store(manager);
    return manager;
  }();
  return made;
}

int ZYLSysContextManager::GetMainContext(ZYLSysContext** out) {
  if (out == nullptr) {
    return -1;
  }
  *out = nullptr;
  // Only the creating call changes the thread's current context; later calls just return main_.
  if (!main_) {
    auto context = std::make_unique<ZYLSysContext>();
    context->second = 0;
    if (ZYLSysSetCurrentContext(context.get()) == 0) {
      main_ = std::move(context);
    }
  }
  *out = main_.get();
  return main_ ? 0 : -1;
}

std::optional<std::string> ZYLSysContextGetEnv(std::string_view name) {
  ZYLSysContextManager* manager = ZYLSysContextManager::Existing();
  if (manager == nullptr) {
    return std::nullopt;
  }
  // LifeCycle::GetEnv takes this lock again on the same thread, so it has to be recursive.
  std::lock_guard<ZYLSysMutex> lock(ZYLSysContextLock());
  if (ZYLSysContext* current = ZYLSysGetCurrentContext(); current != nullptr && current->lifeCycle) {
    if (std::optional<std::string> value = current->lifeCycle->GetEnv(name)) {
      return value;
    }
  }
  ZYLSysContext* main = nullptr;
  if (manager->GetMainContext(&main) == 0 && main->lifeCycle) {
    return main->lifeCycle->GetEnv(name);
  }
  return std::nullopt;
}
