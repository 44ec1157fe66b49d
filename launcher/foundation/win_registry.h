// Registry reads with explicit 32-bit and 64-bit views, on the registry store
// of the platform layer (the folder $ZYLLD_REGISTRY_ROOT, else
// /var/lib/Quorvane/registry). Every failure is thrown as ZYLInsException.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/registry.h"

class WinRegistry {
 public:
  // Root keys as callers number them; any other number is HKEY_LOCAL_MACHINE.
  enum RootKey : int { kClassesRoot = 0, kCurrentUser = 1, kLocalMachine = 2 };
  enum Access : int { kReadOnly = 0, kReadWrite = 1 };
  enum RegView : int { kDoNotForceRegView = 0, kForce32RegView = 1, kForce64RegView = 2 };

  // An open key; the key is closed when the holder is destroyed.
  class KeyHolder {
   public:
    bool IsOpen() const { return key.IsOpen(); }
    platform::RegistryKey key;
  };

  static KeyHolder OpenKey(int root, const std::string& path, int access, int view);
  // Opens a key below an open one.
  static KeyHolder OpenKey(const KeyHolder& root, const std::string& path, int access, int view);
  static void CloseKey(KeyHolder& holder);

  // Replace the list with the names of all sub-keys (values) and return
  // their number.
  static std::size_t GetSubkeys(const KeyHolder& key, std::vector<std::string>& names);
  static std::size_t GetValues(const KeyHolder& key, std::vector<std::string>& names);

  // The value's text, up to its first NUL; the value's type is not examined.
  static void GetValue(const KeyHolder& key, const std::string& name, std::string& value, int view);
  // Opens root\path read-only in the view, reads the value, closes the key.
  static void GetValue(int root, const std::string& path, const std::string& name, std::string& value, int view);

  // "DoNotForceRegView", "Force32RegView" or "Force64RegView".
  static std::string RegViewToString(int view);
};
