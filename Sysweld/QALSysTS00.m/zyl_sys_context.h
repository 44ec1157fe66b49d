// Contexts: the process-wide context manager with its main context, the
// per-thread current context, and the override store (LifeCycle) that each
// context holds for environment look-ups.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Sysweld/QALSysTS00.m/zyl_sys_mutex.h"

class ZYLSysHashTable;
class ZYLSysTracer;

// The override store of one context. Look-ups go through the context
// manager's lock (ZYLSysContextLock); so do writes.
class LifeCycle {
 public:
  LifeCycle();
  ~LifeCycle();
  LifeCycle(const LifeCycle&) = delete;
  LifeCycle& operator=(const LifeCycle&) = delete;

  // The override of `name`: the override table first, then the name=value
  // entry arrays from the third to the first; the first hit wins.
  std::optional<std::string> GetEnv(std::string_view name) const;

  // The store's writers. Nothing in the system fills the store today; they
  // exist so the look-up order can be exercised and a later writer has one
  // place to go through.
  void SetOverride(std::string_view name, std::string_view value);
  // Appends a "name=value" text to entry array 0, 1 or 2.
  void AddEntry(int array, std::string_view nameValue);

 private:
  struct EntryArray {
    std::vector<std::string> texts;
    // Null-terminated view of `texts` for ZYLSysFindEnvEntry.
    std::vector<const char*> view{nullptr};
  };
  // Name to value texts, 512 buckets; values are copied in and freed with
  // the table.
  std::unique_ptr<ZYLSysHashTable> overrides_;
  EntryArray arrays_[3];
  // The store's tracer "LifeCycle" (null unless the trace configuration
  // names it); nothing is traced today.
  ZYLSysTracer* tracer_ = nullptr;
};

class ZYLSysContext {
 public:
  ZYLSysContext();
  ~ZYLSysContext();
  ZYLSysContext(const ZYLSysContext&) = delete;
  ZYLSysContext& operator=(const ZYLSysContext&) = delete;

  std::string name;
  std::string description;
  // Four further texts, empty in this system.
  std::string texts[4];
  // Set at creation and not otherwise read: 0; -1 until the context is
  // registered as a thread's current context, then 0; 127.
  std::int32_t first = 0;
  std::int32_t second = -1;
  std::int32_t third = 127;
  std::unique_ptr<LifeCycle> lifeCycle;
  // The context's own lock (recursive); nothing takes it today.
  ZYLSysMutex mutex{1};
};

class ZYLSysContextManager {
 public:
  // The manager, made on first use (with its main context, named "Main",
  // "Main context."); null only when it cannot be made.
  static ZYLSysContextManager* Get();
  // The manager when one was made already, else null (never makes one).
  static ZYLSysContextManager* Existing();

  // 0 and the main context in *out (made on first demand and made the
  // calling thread's current context), or -1 for a null out or a failed
  // creation.
  int GetMainContext(ZYLSysContext** out);

 private:
  ZYLSysContextManager() = default;
  std::unique_ptr<ZYLSysContext> main_;
};

// The lock taken around every override look-up and write (recursive).
ZYLSysMutex& ZYLSysContextLock();

// The calling thread's current context: the main context until any context
// was set on any thread; then the thread's own context, where the thread's
// own is the main context and some thread set another context last, that
// one; a thread without one has the main context. Null before any context
// exists.
ZYLSysContext* ZYLSysGetCurrentContext();

// Makes `context` (or none) the calling thread's current context; the first
// non-null context ever set becomes the main context. Always 0.
int ZYLSysSetCurrentContext(ZYLSysContext* context);

// The override of `name` in the current context's store, then in the main
// context's; nothing while no manager exists (and none is made).
std::optional<std::string> ZYLSysContextGetEnv(std::string_view name);

// In a null-terminated array of "name=value" texts, the value of the first
// entry whose name is exactly `name` (texts without '=' are skipped); null
// for a null array or a null or empty name.
const char* ZYLSysFindEnvEntry(const char* const* array, const char* name);
