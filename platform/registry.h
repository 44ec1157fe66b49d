// The registry store: the Linux stand-in for the Windows registry.
//
// A store is a folder that holds one folder per hive ("HKEY_LOCAL_MACHINE",
// "HKEY_CURRENT_USER", "HKEY_CLASSES_ROOT"). Below a hive, every key is a
// folder and every value a small text file in its key's folder:
//
//   <root>/HKEY_LOCAL_MACHINE/SOFTWARE/Quorvane/Cygnet/<GA>/<type>/<id>/Level.regval
//
// A value file is named after the value followed by ".regval" and holds
//   line 1  "[STR]" or "[INT]", exactly, in capitals
//   line 2  the value (a text, or a decimal number)
//   line 3… ignored
// with LF or CR LF line ends. Any entry of a key's folder whose name does not
// contain ".regval" is a sub-key; an entry whose name contains it is a value,
// named by the entry's name with every ".regval" removed. This is the same
// format as the launcher's test-only virtual registry, so one implementation
// serves both.
//
// Rules that make it behave like the registry:
// - Key and value names match case-insensitively (ASCII letters); a name
//   written again in another case reuses the existing entry.
// - Listings are in byte order of the names, so every search is
//   deterministic.
// - "\" and "/" both separate the levels of a key path; empty levels are
//   skipped. A level "." or ".." never names a key.
// - The 32-bit view of HKEY_LOCAL_MACHINE\SOFTWARE\X is
//   HKEY_LOCAL_MACHINE\SOFTWARE\WOW6432Node\X; every other key is shared by
//   both views, and the default view is the 64-bit one.
// - Writers replace a value file atomically (a temporary file in the same
//   folder, then rename), so a reader sees the old or the new value, whole.
// - Symbolic links inside the store are not followed: such an entry is no
//   key and no value. Opening a value never blocks on a FIFO.
//
// Failures carry the Windows numbers the callers compare: a missing key or
// value is kFileNotFound, a value file that is not in the format above is
// kInvalidData, a name a writer may not use is kInvalidName.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace platform {

enum class RegistryHive { kClassesRoot = 0, kCurrentUser = 1, kLocalMachine = 2 };
enum class RegistryView { kDefault = 0, kForce32 = 1, kForce64 = 2 };

// "HKEY_CLASSES_ROOT", "HKEY_CURRENT_USER" or "HKEY_LOCAL_MACHINE".
const char* RegistryHiveName(RegistryHive hive);

// The key path that a view reaches: the path with "WOW6432Node" inserted
// behind its first level when the 32-bit view reads HKEY_LOCAL_MACHINE's
// "SOFTWARE"; otherwise the path unchanged.
std::string RegistryViewPath(RegistryHive hive, const std::string& path, RegistryView view);

// The system's store: $ZYLLD_REGISTRY_ROOT when set and not empty, else
// /var/lib/Quorvane/registry. Read at every call.
std::string RegistryDefaultRoot();

// One value as its file holds it.
struct RegistryValue {
  enum class Type { kString, kInteger };
  Type type = Type::kString;
  std::string typeLine;  // line 1 as read (also filled for a damaged file)
  std::string data;      // line 2
};

// An open key: a descriptor on its folder, closed when the object goes.
class RegistryKey {
 public:
  RegistryKey() = default;
  ~RegistryKey();
  RegistryKey(RegistryKey&& other) noexcept;
  RegistryKey& operator=(RegistryKey&& other) noexcept;
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;

  bool IsOpen() const { return fd_ >= 0; }
  void Close();
  // The folder the key resolved to (for messages).
  const std::string& Folder() const { return folder_; }

  // Opens a key below this one (the path relative to it).
  Error OpenSubKey(const std::string& path, bool writable, RegistryKey& key) const;
  // Opens a key below this one, creating the missing levels.
  Error CreateSubKey(const std::string& path, RegistryKey& key) const;

  // Names of the sub-keys / values, in byte order. A value is listed whether
  // or not its file is in the format.
  Error ListSubKeys(std::vector<std::string>& names) const;
  Error ListValues(std::vector<std::string>& names) const;

  // Reads one value. kFileNotFound when there is no such value (or it is
  // not a regular file); kInvalidData when its file is damaged: a first line
  // that is no type, no second line, or more than 1 MiB before line 3.
  Error ReadValue(const std::string& name, RegistryValue& value) const;

  // Write the value atomically. The key must have been opened writable. A
  // name containing ".regval", "/" or NUL is refused (kInvalidName), and so
  // is a text holding a line end (kInvalidParameter): the file format has
  // one line per value.
  Error WriteString(const std::string& name, const std::string& text) const;
  Error WriteInteger(const std::string& name, std::int32_t number) const;

 private:
  friend class RegistryStore;
  // Takes ownership of an open folder descriptor; a writable key also needs
  // write access to the folder.
  Error Adopt(int fd, std::string folder, bool writable);
  Error WriteValueLine(const std::string& name, const std::string& typeLine, const std::string& data) const;

  int fd_ = -1;
  bool writable_ = false;
  std::string folder_;
};

// A store rooted at a folder.
class RegistryStore {
 public:
  explicit RegistryStore(std::string root) : root_(std::move(root)) {}
  const std::string& Root() const { return root_; }

  // Opens hive\path in the view. kFileNotFound when a level is missing.
  // A writable key also needs write access to its folder (kAccessDenied).
  Error OpenKey(RegistryHive hive, const std::string& path, RegistryView view, bool writable, RegistryKey& key) const;
  // Opens hive\path in the view for writing, creating the store's folder and
  // every missing level (folders of mode 0755, value files of mode 0644).
  Error CreateKey(RegistryHive hive, const std::string& path, RegistryView view, RegistryKey& key) const;

 private:
  std::string root_;
};

}  // namespace platform
