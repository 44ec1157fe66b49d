/*
 * Resolves a function name to its handler and shortcut flags by searching a constant table from
 * the top.
 */
#include "launcher/functions/function_table.h"

namespace FunctionalCore {

namespace {

constexpr FunctionEntry kFunctions[] = {
    {"createShortcutFromCygnetInstall", &CreateShortcutCygnetInstall, true, true},
    {"createShortcut", &CreateShortcut, true, true},
    {"startCygnet", &StartCygnet, true, false},
    {"startCygnetinstall", &LaunchCygnetInstall, true, false},
    {"installMedia", &Install, false, false},
    {"installMultiMedia", &InstallMulti, false, false},
    {"reinstallMedia", &Reinstall, false, false},
    {"discoverAllInstall", &DiscoverAllInstalls, false, false},
    {"selfUpdate", &SelfUpdate, false, false},
    {"uninstall", &Uninstall, false, false},
    {"runScript", &RunScript, false, false},
};

}  // namespace

const FunctionEntry* FindFunction(const std::string& functionName) {
  for (const FunctionEntry& entry : kFunctions) {
    // Compares the text, not the pointer, and is case-sensitive. The returned address points into
    // static storage, so callers may keep it and must not free it.
    if (functionName == entry.functionName) return &entry;
  }
  return nullptr;
}

}  // namespace FunctionalCore
