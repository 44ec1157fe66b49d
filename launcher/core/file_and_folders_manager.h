// The table of well-known folders by id and name, created on demand.
#pragma once

#include <string>

class RosetteRequestInfo;

class FileAndFoldersManager {
 public:
  static bool GetFolder(int id, std::string& path, bool create, const RosetteRequestInfo* request = nullptr);
};
