// Placeholder until the configuration files are read: nothing is set.
#include "launcher/core/config.h"

bool Config::Init(const std::string&) { return true; }
bool Config::IsActivated(int) { return false; }
bool Config::GetConfigVariableValue(int, std::string&) { return false; }
