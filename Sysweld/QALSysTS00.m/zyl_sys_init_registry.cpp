#include "Sysweld/QALSysTS00.m/zyl_sys_init_registry.h"

#include <mutex>
#include <new>

#include "Sysweld/KX0MT01.m/zyl_sys_list.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_mutex.h"

namespace {

constexpr std::uint16_t kLastLowKey = 0x9FFF;

struct Record {
  std::uint16_t key;
  ZYLSysInitFunction init;
  ZYLSysInitFunction term;
  ZYLSysInitFunction third;
};

void* CopyRecord(const void* record) { return new (std::nothrow) Record(*static_cast<const Record*>(record)); }
void FreeRecord(void* record) { delete static_cast<Record*>(record); }
int Key(const void* record) { return static_cast<const Record*>(record)->key; }
// A sorted list puts an item before the first node that compares below it, so
// this order keeps the high keys descending and the other ascending.
int HighKeysOrder(const void* node, const void* item) { return Key(node) - Key(item); }
int LowKeysOrder(const void* node, const void* item) { return Key(item) - Key(node); }

struct Registry {
  ZYLSysMutex mutex{1};
  ZYLSysList highKeys{1, false, {CopyRecord, FreeRecord, HighKeysOrder}};  // guarded by mutex
  ZYLSysList lowKeys{1, false, {CopyRecord, FreeRecord, LowKeysOrder}};    // guarded by mutex
};

// Made by the first registration, from whichever static initialiser runs
// first; lives until the process ends.
Registry& TheRegistry() {
  static Registry* registry = new Registry;
  return *registry;
}

}  // namespace

int ZYLSysRegisterInitCallback(std::uint16_t key, ZYLSysInitFunction init, ZYLSysInitFunction term,
                               ZYLSysInitFunction third) {
  Registry& registry = TheRegistry();
  const Record record{key, init, term, third};
  std::lock_guard<ZYLSysMutex> lock(registry.mutex);
  ZYLSysList& list = key > kLastLowKey ? registry.highKeys : registry.lowKeys;
  return list.Insert(&record) != nullptr ? 0 : -1;
}

std::vector<std::uint16_t> ZYLSysInitCallbackKeys() {
  Registry& registry = TheRegistry();
  std::vector<std::uint16_t> keys;
  std::lock_guard<ZYLSysMutex> lock(registry.mutex);
  for (ZYLSysList* list : {&registry.highKeys, &registry.lowKeys}) {
    for (void* at = list->First(); at != nullptr; at = list->Next()) keys.push_back(static_cast<Record*>(at)->key);
  }
  return keys;
}
