// The installed packages related to an upgrade code, with their version
// strings, as the package database of the installer records them.
//
// On Linux the package database lives in the registry store under the keys the
// Windows Installer uses, so the packed GUIDs of the error details keep their
// meaning:
//   HKEY_CLASSES_ROOT\Installer\UpgradeCodes\<packed upgrade code>
//       one value per related product, named by its packed product code
//   HKEY_CLASSES_ROOT\Installer\Products\<packed product code>
//       present for every registered product
//   HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Windows\CurrentVersion\Installer
//       \UserData\S-1-5-18\Products\<packed product code>\InstallProperties
//       value "DisplayVersion": the product's "VersionString"
// A package's post-install step writes them; nothing here writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class MsiProductList {
 public:
  struct Entry {
    std::string version;  // empty in an error entry
    std::string message;  // empty for a found product
    std::string detail;   // empty for a found product
    std::uint32_t code = 0;
  };

  // Looks the products of `upgradeCode` (a GUID in braces) up. Never throws:
  // failures are entries of the list.
  explicit MsiProductList(const std::string& upgradeCode);

  const std::vector<Entry>& GetEntries() const { return entries_; }
  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }
  std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
  std::vector<Entry>::const_iterator end() const { return entries_.end(); }

  // The compressed form under which the package database keeps a GUID: the
  // 32 digits cut into groups of 8, 4, 4 and eight of 2, each reversed.
  // Empty unless the text without its '-' is exactly 34 characters.
  static std::string ToPackedGuid(const std::string& guid);

 private:
  std::vector<Entry> entries_;
};
