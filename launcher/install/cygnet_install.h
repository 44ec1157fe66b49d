// One installed product as the search of the registry finds it: the values of
// its installation key, the value names of its "prd" and "xtra" sub-keys, its
// application entries, two identifiers computed from all of these, and whether
// its folder existed when the record was built. A plain value type.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "launcher/foundation/json_value.h"

class CygnetInstall {
 public:
  // One application entry: a sub-key of "app" with its values "brand"
  // and "wb".
  class App {
   public:
    App(std::string appsId, std::string appProductLine, std::string workbench)
        : appsId(std::move(appsId)), appProductLine(std::move(appProductLine)), workbench(std::move(workbench)) {}
    // "[appsId:<id>,appProductLine:<brand>,workbench:<wb>]"
    std::string ToString() const;

    std::string appsId;
    std::string appProductLine;
    std::string workbench;
  };

  // isContentInstalled values.
  static constexpr int kContentInstalled = 1;
  static constexpr int kContentNotInstalled = 2;
  static constexpr int kContentUndetermined = 3;

  CygnetInstall() = default;
  // Copies the values, computes the ids, tests that targetPath exists (a
  // missing folder gives an invalid record, with a warning) and reads
  // bigContent: "true" or "false" in any case, anything else undetermined.
  CygnetInstall(std::string level, std::string GAlevel, std::string SPlevel, std::string shortName,
                std::string longName, std::string targetPath, std::string registry_Identifier,
                std::string installationType, std::string osds, std::string type, std::vector<std::string> productLine,
                std::vector<std::string> installedProcesses, std::vector<std::string> installedXtraProcesses,
                std::vector<App> apps, std::string lastBuildId, const std::string& bigContent, bool Trusted);

  // The pair (id, cntId): the 64-bit FNV-1a hashes, in unsigned decimal, of
  // the id string and of the content string (the id string followed by the
  // processes, the extra processes, the application entries and the build id).
  static std::pair<std::string, std::string> ComputeIds(
      const std::string& level, const std::string& GAlevel, const std::string& SPlevel, const std::string& shortName,
      const std::string& longName, const std::string& targetPath, const std::string& registry_Identifier,
      const std::string& installationType, const std::string& osds, const std::string& type,
      const std::vector<std::string>& productLine, const std::vector<std::string>& installedProcesses,
      const std::vector<std::string>& installedXtraProcesses, const std::vector<App>& apps,
      const std::string& lastBuildId, bool Trusted);

  const std::string& GetId() const { return id; }
  const std::string& GetLevel() const { return level; }
  const std::string& GetTargetPath() const { return targetPath; }
  const std::string& GetOsds() const { return osds; }
  const std::string& GetInstallationType() const { return installationType; }
  bool IsTrusted() const { return Trusted; }
  bool IsValid() const { return valid; }

  // The record as a JSON object: empty texts and empty lists are null, and
  // "isContentInstalled" is left out while undetermined.
  JSON::ValuePtr ToJSON() const;
  // "CygnetInstall[id:...|cntId:...|...|apps:[...]]"
  std::string ToString() const;

 private:
  std::string id;
  std::string cntId;
  std::string level;
  std::string GAlevel;
  std::string SPlevel;
  std::string shortName;
  std::string longName;
  std::string targetPath;
  std::string registry_Identifier;
  std::string installationType;
  std::string osds;
  std::string type;
  std::vector<std::string> productLine;
  std::vector<std::string> installedProcesses;
  std::vector<std::string> installedXtraProcesses;
  std::vector<App> apps;
  std::string lastBuildId;
  int isContentInstalled = kContentUndetermined;
  bool Trusted = false;
  bool valid = false;
};

namespace ToolBox {
// The record's printable form, as the ToString family gives it.
std::string ToString(const CygnetInstall& install);
}  // namespace ToolBox
