// The definition of one well-known folder: its own part below a base, and that
// base, either another folder of the table or an absolute path.
#pragma once

#include <string>

#include "launcher/foundation/json_value.h"

class FolderEntry {
 public:
  std::string relative;    // sub-folder name or relative path below the base; may be empty
  std::string baseString;  // absolute base, used when baseItem is 0
  int baseItem = 0;        // id of the parent folder; 0: no parent

  FolderEntry() = default;
  FolderEntry(std::string relativePart, std::string base, int parent)
      : relative(std::move(relativePart)), baseString(std::move(base)), baseItem(parent) {}

  // The absolute path: the parent's path (or baseString) joined with relative,
  // lexically normalised. A parent missing from the table gives ".ERROR.".
  std::string GetPath() const;
  // As GetPath; false (and ".ERROR." in path) when the path cannot be
  // resolved: a parent missing from the table or a cycle of parents.
  bool ResolvePath(std::string& path) const;

  // The member value of the save file: {"baseItem", "baseString", "relative"},
  // each a string or null when empty; baseItem by its table name.
  JSON::ObjectPtr ToJson() const;
  // Reads that object; false when the value is not an object. Missing or
  // non-string members leave their field empty (0 for baseItem).
  static bool FromJson(const JSON::ValuePtr& value, FolderEntry& entry);

  bool operator==(const FolderEntry&) const = default;
};
