// The search for the platform's installed products in the registry.
//
// Installers write one installation key per installed product under
// HKEY_LOCAL_MACHINE (64-bit view):
//   SOFTWARE\Quorvane\Cygnet\<GAlevel>\<installationType>\<regIdent>   ordinary
//   SOFTWARE\Quorvane\Cygnet_Common\<Type>                             common
// each with the values "Level", "Path", "Osds" (needed) and "PkgId",
// "SPlevel", "GAlevel", "LongName", "ShortName", "Type", "Trusted",
// "BigContent", "ProductLine", and the sub-keys "prd", "xtra" (value names
// only) and "app" (one sub-key per application, values "brand" and "wb").
//
// The normal mode reads the system's registry store through WinRegistry; the
// virtual mode, switched on once by the test context, reads the same file
// format under "<MAIN_DATA>/launcher_reg/HKEY_LOCAL_MACHINE".
#pragma once

#include <map>
#include <string>
#include <vector>

#include "launcher/foundation/json_value.h"
#include "launcher/install/cygnet_install.h"

class Registry {
 public:
  // Appends the installations whose level, installationType, targetPath and
  // id equal the filters (an empty filter passes everything; byte-for-byte
  // comparison). Ordinary installations first, then the common ones, in
  // listing order. Always true.
  static bool FindInstall(std::vector<CygnetInstall>& out, const std::string& level,
                          const std::string& installationType, const std::string& installPath, const std::string& id);
  // True, with the record in out, when the key gives a valid installation.
  static bool BuildInstallFromReg(const std::string& keyPath, const std::string& regIdent,
                                  const std::string& installationType, CygnetInstall& out);

  // Key paths are relative to HKEY_LOCAL_MACHINE, levels separated by "\".
  static bool GetSubKeys(const std::string& keyPath, std::vector<std::string>& names);
  // The out text changes only when the answer is true.
  static bool GetValue(const std::string& keyPath, const std::string& valueName, std::string& out);
  static bool GetValues(const std::string& keyPath, std::vector<std::string>& names);

  // Switches every later read to the virtual registry; true when it is in use
  // afterwards. There is no way back.
  static bool SetVirtualMode();

  // The virtual registry's own reads.
  static bool GetSubKeys_v(const std::string& keyPath, std::vector<std::string>& names);
  // A JSON string ("[STR]"; null when empty) or number ("[INT]"), or none.
  static JSON::ValuePtr GetValue_v(const std::string& keyPath, const std::string& valueName);
  static bool GetValues_v(const std::string& keyPath, std::map<std::string, JSON::ValuePtr>& values);

  // The installation records of an installation id (the search with the id
  // filter alone); false, with the list emptied, when the search fails. The
  // launcher functions' FunctionalCore::ResolveInstallIdFromTargetPath is
  // this search.
  static bool ResolveInstallIdFromTargetPath(const std::string& id, std::vector<CygnetInstall>& out);

  // Test support: back to the normal mode, as at process start.
  static void ResetForTests();
};
