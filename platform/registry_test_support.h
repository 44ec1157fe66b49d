// Test support: registry stores in temporary folders, and a writer for the
// fixtures the tests put in them.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "platform/environment.h"
#include "platform/registry.h"

namespace platform::testing {

// Writes keys and values into the store at a folder, throwing on failure so a
// broken fixture stops the test at once.
class RegistryFixtureWriter {
 public:
  explicit RegistryFixtureWriter(std::string root) : store_(std::move(root)) {}
  const std::string& Root() const { return store_.Root(); }

  RegistryKey Key(RegistryHive hive, const std::string& path, RegistryView view = RegistryView::kDefault) const {
    RegistryKey key;
    if (Error error = store_.CreateKey(hive, path, view, key)) {
      throw std::runtime_error("fixture key " + path + ": " + ErrorText(error));
    }
    return key;
  }
  void String(RegistryHive hive, const std::string& path, const std::string& name, const std::string& text,
              RegistryView view = RegistryView::kDefault) const {
    if (Error error = Key(hive, path, view).WriteString(name, text)) {
      throw std::runtime_error("fixture value " + path + "\\" + name + ": " + ErrorText(error));
    }
  }
  // A file of any content in a key's folder (damaged values, stray entries).
  void File(RegistryHive hive, const std::string& path, const std::string& fileName, const std::string& content) const {
    std::ofstream(Key(hive, path).Folder() + "/" + fileName, std::ios::binary) << content;
  }
  // HKEY_LOCAL_MACHINE shorthands.
  void Hklm(const std::string& path, const std::string& name, const std::string& text) const {
    String(RegistryHive::kLocalMachine, path, name, text);
  }

 private:
  RegistryStore store_;
};

// A store in a new temporary folder that is the system's store
// ($ZYLLD_REGISTRY_ROOT) for the life of the object.
class ScopedRegistryStore : public RegistryFixtureWriter {
 public:
  ScopedRegistryStore() : RegistryFixtureWriter(MakeFolder()) {
    GetEnvironmentVariable("ZYLLD_REGISTRY_ROOT", previous_);
    SetEnvironmentVariable("ZYLLD_REGISTRY_ROOT", Root());
  }
  ~ScopedRegistryStore() {
    SetEnvironmentVariable("ZYLLD_REGISTRY_ROOT", previous_);  // an empty value removes it
    std::error_code ignored;
    std::filesystem::remove_all(Root(), ignored);
  }
  ScopedRegistryStore(const ScopedRegistryStore&) = delete;
  ScopedRegistryStore& operator=(const ScopedRegistryStore&) = delete;

 private:
  static std::string MakeFolder() {
    char pattern[] = "/tmp/registry-store-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    return pattern;
  }
  std::string previous_;
};

}  // namespace platform::testing
