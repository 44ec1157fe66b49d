#include "launcher/foundation/win_registry.h"

#include "launcher/foundation/zyl_ins_exception.h"
#include "launcher/foundation/zyl_ins_file.h"

namespace {

platform::RegistryHive HiveOf(int root) {
  switch (root) {
    case WinRegistry::kClassesRoot: return platform::RegistryHive::kClassesRoot;
    case WinRegistry::kCurrentUser: return platform::RegistryHive::kCurrentUser;
    default: return platform::RegistryHive::kLocalMachine;
  }
}

// A view is only forced on a 64-bit system; elsewhere every view is the one.
platform::RegistryView ViewOf(int view) {
  if (!ZYLInsFile::Is64BitOs()) return platform::RegistryView::kDefault;
  switch (view) {
    case WinRegistry::kForce32RegView: return platform::RegistryView::kForce32;
    case WinRegistry::kForce64RegView: return platform::RegistryView::kForce64;
    default: return platform::RegistryView::kDefault;
  }
}

std::string OpenKeyMessage(const std::string& path, int access, int view) {
  return "OpenKey - " + path + ", " + (access == WinRegistry::kReadWrite ? "ReadWrite" : "ReadOnly") + ", " +
         WinRegistry::RegViewToString(view);
}

}  // namespace

std::string WinRegistry::RegViewToString(int view) {
  switch (view) {
    case kForce32RegView: return "Force32RegView";
    case kForce64RegView: return "Force64RegView";
    default: return "DoNotForceRegView";
  }
}

WinRegistry::KeyHolder WinRegistry::OpenKey(int root, const std::string& path, int access, int view) {
  KeyHolder holder;
  const platform::RegistryStore store(platform::RegistryDefaultRoot());
  if (const platform::Error error = store.OpenKey(HiveOf(root), path, ViewOf(view), access == kReadWrite, holder.key)) {
    throw ZYLInsException(OpenKeyMessage(path, access, view), error);
  }
  return holder;
}

WinRegistry::KeyHolder WinRegistry::OpenKey(const KeyHolder& root, const std::string& path, int access, int view) {
  KeyHolder holder;
  if (const platform::Error error = root.key.OpenSubKey(path, access == kReadWrite, holder.key)) {
    throw ZYLInsException(OpenKeyMessage(path, access, view), error);
  }
  return holder;
}

void WinRegistry::CloseKey(KeyHolder& holder) { holder.key.Close(); }

std::size_t WinRegistry::GetSubkeys(const KeyHolder& key, std::vector<std::string>& names) {
  if (const platform::Error error = key.key.ListSubKeys(names)) {
    names.clear();
    throw ZYLInsException("GetSubkeys - ", error);
  }
  return names.size();
}

std::size_t WinRegistry::GetValues(const KeyHolder& key, std::vector<std::string>& names) {
  if (const platform::Error error = key.key.ListValues(names)) {
    names.clear();
    throw ZYLInsException("GetValues - ", error);
  }
  return names.size();
}

void WinRegistry::GetValue(const KeyHolder& key, const std::string& name, std::string& value, int view) {
  platform::RegistryValue stored;
  const platform::Error error = key.key.ReadValue(name, stored);
  if (error.code == platform::kFileNotFound || error.code == platform::kInvalidHandle) {
    throw ZYLInsException("GetValue - " + name, error);  // the size query fails
  }
  if (error) {
    throw ZYLInsException("GetValue - " + name + ", " + RegViewToString(view), error);  // the data read fails
  }
  value = stored.data.substr(0, stored.data.find('\0'));
}

void WinRegistry::GetValue(int root, const std::string& path, const std::string& name, std::string& value, int view) {
  KeyHolder holder = OpenKey(root, path, kReadOnly, view);
  GetValue(holder, name, value, view);
}
