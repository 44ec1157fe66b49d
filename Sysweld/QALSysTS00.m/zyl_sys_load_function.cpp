#include "Sysweld/QALSysTS00.m/zyl_sys_load_function.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "Sysweld/QALSysTS00.m/zyl_sys_debug_switches.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_mutex.h"

namespace {

// ---- The static table: what this program offers under library names. ----

struct RegisteredFunction {
  std::string function;
  void* pointer;
};

// One registered library; its address is the module handle the loader hands
// out, stable for the process lifetime.
struct RegisteredLibrary {
  std::string name;
  std::vector<RegisteredFunction> functions;
};

struct StaticTable {
  std::mutex mutex;
  std::deque<RegisteredLibrary> libraries;  // guarded by mutex
};

// Made on first use: modules register from static initialisers, in any order.
StaticTable& Table() {
  static StaticTable* table = new StaticTable;
  return *table;
}

std::atomic<std::uint64_t> openCount{0};

// The "open" step: the library's entry in the static table, or null.
void* OpenLibrary(const char* library) {
  ++openCount;
  StaticTable& table = Table();
  std::lock_guard<std::mutex> lock(table.mutex);
  for (auto& entry : table.libraries) {
    if (entry.name == library) return &entry;
  }
  return nullptr;
}

// The "GetProcAddress" step on a module handle OpenLibrary gave.
void* FindInLibrary(void* module, const char* function) {
  StaticTable& table = Table();
  std::lock_guard<std::mutex> lock(table.mutex);
  for (const auto& entry : static_cast<RegisteredLibrary*>(module)->functions) {
    if (entry.function == function) return entry.pointer;
  }
  return nullptr;
}

// ---- The caches of earlier look-ups. ----

struct BoundFunction {
  std::string function;
  std::string library;
  void* pointer;
};

struct OpenedModule {
  std::string library;
  void* handle;  // null: looked for and missing
};

struct Caches {
  ZYLSysMutex mutex{0};
  std::vector<BoundFunction> functions;  // sorted by function, then library; guarded by mutex
  std::vector<OpenedModule> modules;     // sorted by library; guarded by mutex
};

Caches& Cache() {
  static Caches* caches = new Caches;
  return *caches;
}

// Byte-wise order, as strcmp gives it.
bool FunctionBefore(const BoundFunction& entry, const std::pair<const char*, const char*>& key) {
  const int byFunction = std::strcmp(entry.function.c_str(), key.first);
  return byFunction < 0 || (byFunction == 0 && std::strcmp(entry.library.c_str(), key.second) < 0);
}

bool ModuleBefore(const OpenedModule& entry, const char* library) {
  return std::strcmp(entry.library.c_str(), library) < 0;
}

std::vector<OpenedModule>::iterator FindModule(Caches& caches, const char* library) {
  return std::lower_bound(caches.modules.begin(), caches.modules.end(), library, ModuleBefore);
}

// Where the pair is, or would go; found tells which.
std::vector<BoundFunction>::iterator FindBound(Caches& caches, const char* function, const char* library,
                                               bool& found) {
  const auto key = std::make_pair(function, library);
  auto at = std::lower_bound(caches.functions.begin(), caches.functions.end(), key, FunctionBefore);
  found = at != caches.functions.end() && at->function == function && at->library == library;
  return at;
}

}  // namespace

ZYLSysLoadResult& ZYLSysLoadFunction(ZYLSysLoadResult& result, const char* library, const char* function) {
  result = ZYLSysLoadResult{};
  if (library == nullptr) return result;
  Caches& caches = Cache();

  if (function != nullptr) {
    std::lock_guard<ZYLSysMutex> lock(caches.mutex);
    bool found = false;
    auto at = FindBound(caches, function, library, found);
    if (found) {
      result.function = at->pointer;
      return result;
    }
  }

  void* module = nullptr;
  bool known = false;
  {
    std::lock_guard<ZYLSysMutex> lock(caches.mutex);
    auto at = FindModule(caches, library);
    if (at != caches.modules.end() && at->library == library) {
      known = true;
      module = at->handle;
    }
  }
  if (!known) {
    // Opened without the lock: two threads may open the same library at once,
    // and the later one's handle replaces the earlier one's.
    module = OpenLibrary(library);
    if (module == nullptr) ZYLSysDebugBreak(0);
    std::lock_guard<ZYLSysMutex> lock(caches.mutex);
    auto at = FindModule(caches, library);
    if (at != caches.modules.end() && at->library == library) {
      at->handle = module;
    } else {
      // A missing library is entered too, so it is neither looked for nor
      // reported again.
      caches.modules.insert(at, OpenedModule{library, module});
    }
  }

  result.module = module;
  if (module == nullptr || function == nullptr) return result;
  result.function = FindInLibrary(module, function);
  if (result.function != nullptr) {
    std::lock_guard<ZYLSysMutex> lock(caches.mutex);
    bool found = false;
    auto at = FindBound(caches, function, library, found);
    if (!found) caches.functions.insert(at, BoundFunction{function, library, result.function});
  }
  return result;
}

int ZYLSysRegisterLoadableFunction(const char* library, const char* function, void* pointer) {
  if (library == nullptr || *library == '\0' || function == nullptr || *function == '\0' || pointer == nullptr) {
    return -1;
  }
  StaticTable& table = Table();
  std::lock_guard<std::mutex> lock(table.mutex);
  RegisteredLibrary* entry = nullptr;
  for (auto& candidate : table.libraries) {
    if (candidate.name == library) entry = &candidate;
  }
  if (entry == nullptr) entry = &table.libraries.emplace_back(RegisteredLibrary{library, {}});
  for (const auto& registered : entry->functions) {
    if (registered.function == function) return -1;
  }
  entry->functions.push_back(RegisteredFunction{function, pointer});
  return 0;
}

void* ZYLSysFindRegisteredFunction(const char* library, const char* function) {
  if (library == nullptr || function == nullptr) return nullptr;
  StaticTable& table = Table();
  std::lock_guard<std::mutex> lock(table.mutex);
  for (const auto& entry : table.libraries) {
    if (entry.name != library) continue;
    for (const auto& registered : entry.functions) {
      if (registered.function == function) return registered.pointer;
    }
  }
  return nullptr;
}

std::uint64_t ZYLSysLoadOpenCount() { return openCount.load(); }
