// The daemon's configuration: options (on or off) and variables (text) by id,
// read from the two "launcher.conf" files.
#pragma once

#include <string>

class Config {
 public:
  static bool Init(const std::string& path);
  static bool IsActivated(int id);
  static bool GetConfigVariableValue(int id, std::string& value);
};
