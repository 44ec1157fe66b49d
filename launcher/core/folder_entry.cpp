#include "launcher/core/folder_entry.h"

#include <algorithm>
#include <filesystem>
#include <vector>

#include "launcher/core/file_and_folders_manager.h"

namespace {
const char* const kErrorPath = ".ERROR.";
}

std::string FolderEntry::GetPath() const {
  std::string path;
  ResolvePath(path);
  return path;
}

bool FolderEntry::ResolvePath(std::string& path) const {
  // Walk up the parents instead of recursing, remembering the ids seen: the
  // save file can define parents that form a cycle, which must end in an
  // error rather than in endless recursion.
  std::vector<std::string> relatives{relative};  // this entry's first, then its parents'
  std::vector<int> seen;
  std::string base = baseString;
  bool resolved = true;
  for (int item = baseItem; item != 0;) {
    if (std::find(seen.begin(), seen.end(), item) != seen.end()) {
      path = kErrorPath;
      return false;
    }
    seen.push_back(item);
    FolderEntry parent;
    if (!FileAndFoldersManager::FindEntry(item, parent)) {
      // The entry whose parent is missing resolves to ".ERROR." (its own
      // relative is dropped); the folders below it are joined to that.
      relatives.pop_back();
      base = kErrorPath;
      resolved = false;
      break;
    }
    relatives.push_back(parent.relative);
    base = parent.baseString;
    item = parent.baseItem;
  }
  std::filesystem::path joined(base);
  for (auto it = relatives.rbegin(); it != relatives.rend(); ++it) {
    if (!it->empty()) joined /= *it;
  }
  path = joined.lexically_normal().string();
  if (path.size() > 1 && path.back() == '/') path.pop_back();
  return resolved;
}

JSON::ObjectPtr FolderEntry::ToJson() const {
  JSON::ObjectPtr object = JSON::MakeObject();
  object->Set("baseItem", JSON::MakeString(FileAndFoldersManager::GetNameForFolderId(baseItem), true));
  object->Set("baseString", JSON::MakeString(baseString, true));
  object->Set("relative", JSON::MakeString(relative, true));
  return object;
}

bool FolderEntry::FromJson(const JSON::ValuePtr& value, FolderEntry& entry) {
  if (!value || !value->IsObject()) return false;
  auto text = [&](const char* key) {
    const JSON::ValuePtr member = value->GetMember(key);
    return member && member->IsString() ? member->GetString() : std::string();
  };
  entry = FolderEntry();
  entry.relative = text("relative");
  entry.baseString = text("baseString");
  if (const std::string parent = text("baseItem"); !parent.empty()) {
    entry.baseItem = FileAndFoldersManager::GetFolderIdFromName(parent);
  }
  return true;
}
