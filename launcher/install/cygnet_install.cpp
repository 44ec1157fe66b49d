/*
 * Builds the record of an installed product, derives two identifiers from its values, and renders
 * it as JSON or as one line of text. The constructor works in a fixed order: it moves the
 * arguments into the members, hashes those members, looks for the target folder and then reads the
 * content flag. ToJSON and ToString later read the stored results and compute no hash again.
 * Application entries enter the hashed text through their own ToString, so printing and identity
 * are tied together there.
 */
#include "launcher/install/cygnet_install.h"

#include <cstdint>

#include "launcher/core/logger.h"
#include "launcher/foundation/json_driver.h"
#include "launcher/foundation/toolbox_file.h"
#include "launcher/foundation/toolbox_text.h"

namespace {

// The published 64-bit FNV-1a over the bytes of the text.
std::uint64_t Fnv1a64(const std::string& text) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  // Reading the bytes as unsigned matters where char is signed: 0xE9 would otherwise widen to
  // 0xFFFFFFFFFFFFFFE9 and disturb the upper bits of the hash.
  for (unsigned char byte : text) {
    hash ^= byte;
    // The product wraps modulo 2^64, which is defined for unsigned arithmetic and is part of the
    // algorithm.
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

// Nothing is quoted and empty items keep their place: {"a", "", "b", ""} gives "a,,b,", and an
// empty list gives an empty text.
std::string JoinWithCommas(const std::vector<std::string>& items) {
  std::string joined;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) joined += ",";
    joined += items[i];
  }
  return joined;
}

// Opens a member holding the list's items as strings (null for empty ones),
// or null for an empty list.
void AddTextArray(JSON::Driver& driver, const std::string& key, const std::vector<std::string>& items) {
  if (items.empty()) {
    driver.AddMember(key, JSON::MakeNull());
    // Null opens no container, so this path must leave before the CloseContainer call that pairs
    // with the array below.
    return;
  }
  driver.AddMember(key, JSON::MakeArray());
  for (const std::string& item : items) driver.AddElement(JSON::MakeString(item, true));
  driver.CloseContainer();
}

}  // namespace

// ComputeIds hashes this text, so changing a label or a bracket here changes the cntId of records
// that have applications.
std::string CygnetInstall::App::ToString() const {
  return "[appsId:" + appsId + ",appProductLine:" + appProductLine + ",workbench:" + workbench + "]";
}

CygnetInstall::CygnetInstall(std::string level, std::string GAlevel, std::string SPlevel, std::string shortName,
                             std::string longName, std::string targetPath, std::string registry_Identifier,
                             std::string installationType, std::string osds, std::string type,
                             std::vector<std::string> productLine, std::vector<std::string> installedProcesses,
                             std::vector<std::string> installedXtraProcesses, std::vector<App> apps,
                             std::string lastBuildId, const std::string& bigContent, bool Trusted)
    : level(std::move(level)),
      GAlevel(std::move(GAlevel)),
      SPlevel(std::move(SPlevel)),
      shortName(std::move(shortName)),
      longName(std::move(longName)),
      targetPath(std::move(targetPath)),
      registry_Identifier(std::move(registry_Identifier)),
      installationType(std::move(installationType)),
      osds(std::move(osds)),
      type(std::move(type)),
      productLine(std::move(productLine)),
      installedProcesses(std::move(installedProcesses)),
      installedXtraProcesses(std::move(installedXtraProcesses)),
      apps(std::move(apps)),
      lastBuildId(std::move(lastBuildId)),
      Trusted(Trusted),
      valid(true) {
  // The parameters share the members' names and have been moved from by now; without this-> the
  // hashes would be taken over moved-from strings and lists.
  std::tie(id, cntId) = ComputeIds(this->level, this->GAlevel, this->SPlevel, this->shortName, this->longName,
                                   this->targetPath, this->registry_Identifier, this->installationType, this->osds,
                                   this->type, this->productLine, this->installedProcesses,
                                   this->installedXtraProcesses, this->apps, this->lastBuildId, this->Trusted);
  // The ids are already set at this point, so a missing folder still leaves a record that can be
  // identified and printed.
  valid = ToolBox::File::IsExisting(this->targetPath);
  if (!valid) {
    Logger::Warn("[CygnetInstall::CygnetInstall] Invalid Installation found! This path \"" + this->targetPath +
                 "\" does not exist.");
  }
  // Case is folded but blanks are kept: "FaLsE" counts as false, while " true" matches neither
  // word and ends up undetermined.
  const std::string content = ToolBox::ToLower(bigContent);
  isContentInstalled = content == "true" ? kContentInstalled : content == "false" ? kContentNotInstalled
                                                                                  : kContentUndetermined;
}

std::pair<std::string, std::string> CygnetInstall::ComputeIds(
    const std::string& level, const std::string& GAlevel, const std::string& SPlevel, const std::string& shortName,
    const std::string& longName, const std::string& targetPath, const std::string& registry_Identifier,
    const std::string& installationType, const std::string& osds, const std::string& type,
    const std::vector<std::string>& productLine, const std::vector<std::string>& installedProcesses,
    const std::vector<std::string>& installedXtraProcesses, const std::vector<App>& apps,
    const std::string& lastBuildId, bool Trusted) {
  // The pieces are joined without separators, in this fixed order. Reordering them would give the
  // same installation another id. Item boundaries leave no trace: the product lines {"a", "b"} and
  // {"ab"} hash alike.
  std::string idString =
      level + GAlevel + SPlevel + shortName + longName + targetPath + registry_Identifier + installationType + osds + type;
  for (const std::string& item : productLine) idString += item;
  // False adds nothing, so the id string of an untrusted record ends with its product lines.
  if (Trusted) idString += "true";

  // Starting from the id string makes cntId depend on whatever id depends on. With no processes,
  // applications or build id nothing is appended, and the two hashes are equal.
  std::string contentString = idString;
  for (const std::string& process : installedProcesses) contentString += process;
  for (const std::string& process : installedXtraProcesses) contentString += process;
  for (const App& app : apps) contentString += app.ToString();
  contentString += lastBuildId;

  std::pair<std::string, std::string> ids{std::to_string(Fnv1a64(idString)), std::to_string(Fnv1a64(contentString))};
  Logger::Internal("[CygnetInstall::ContentIds] Current Id string: [" + idString + "]");
  Logger::Internal("[CygnetInstall::ComputeIds] Current Content string: [" + contentString + "]");
  Logger::Internal("[CygnetInstall::ComputeIds] Computed Id: [" + ids.first + "]");
  Logger::Internal("[CygnetInstall::ComputeIds] Computed Content Id: [" + ids.second + "]");
  return ids;
}

JSON::ValuePtr CygnetInstall::ToJSON() const {
  JSON::Driver driver;
  driver.NewObject();
  // The table's order is the order of the members in the output, so moving a row changes the text
  // that readers of the JSON get.
  const std::pair<const char*, const std::string*> texts[] = {
      {"id", &id},
      {"cntId", &cntId},
      {"level", &level},
      {"GAlevel", &GAlevel},
      {"SPlevel", &SPlevel},
      {"shortName", &shortName},
      {"longName", &longName},
      {"targetPath", &targetPath},
      {"registry_Identifier", &registry_Identifier},
      {"installationType", &installationType},
      {"osds", &osds},
      {"type", &type},
  };
  for (const auto& [key, text] : texts) driver.AddMember(key, JSON::MakeString(*text, true));
  driver.AddMember("Trusted", JSON::MakeBool(Trusted));
  driver.AddMember("lastBuildId", JSON::MakeString(lastBuildId, true));
  // A Boolean holds two of the three states, so the third is expressed by the member's absence.
  if (isContentInstalled != kContentUndetermined) {
    driver.AddMember("isContentInstalled", JSON::MakeBool(isContentInstalled == kContentInstalled));
  }
  AddTextArray(driver, "installedXtraProcesses", installedXtraProcesses);
  AddTextArray(driver, "installedProcesses", installedProcesses);
  AddTextArray(driver, "productLine", productLine);
  if (apps.empty()) {
    driver.AddMember("apps", JSON::MakeNull());
  } else {
    driver.AddMember("apps", JSON::MakeArray());
    for (const App& app : apps) {
      // The added object becomes the driver's current container, so the next three members land in
      // it; closing it returns to the array for the next application.
      driver.AddElement(JSON::MakeObject());
      driver.AddMember("appsId", JSON::MakeString(app.appsId, true));
      driver.AddMember("appProductLine", JSON::MakeString(app.appProductLine, true));
      driver.AddMember("workbench", JSON::MakeString(app.workbench, true));
      driver.CloseContainer();
    }
    driver.CloseContainer();
  }
  return driver.GetRoot();
}

// The content flag is printed as its number, 1 to 3. The valid flag appears neither here nor in
// the JSON, so a reader of either form cannot tell that the folder was missing.
std::string CygnetInstall::ToString() const {
  std::vector<std::string> appTexts;
  for (const App& app : apps) appTexts.push_back(app.ToString());
  return "CygnetInstall[id:" + id + "|cntId:" + cntId + "|level:" + level + "|GAlevel:" + GAlevel +
         "|SPlevel:" + SPlevel + "|shortName:" + shortName + "|longName:" + longName + "|targetPath:" + targetPath +
         "|registry_Identifier:" + registry_Identifier + "|installationType:" + installationType + "|osds:" + osds +
         "|type:" + type + "|Trusted:" + (Trusted ? "true" : "false") + "|lastBuildId:" + lastBuildId +
         "|isContentInstalled:" + std::to_string(isContentInstalled) + "|installedXtraProcesses:[" +
         JoinWithCommas(installedXtraProcesses) + "]|installedProcesses:[" + JoinWithCommas(installedProcesses) +
         "]|productLine:[" + JoinWithCommas(productLine) + "]|apps:[" + JoinWithCommas(appTexts) + "]]";
}

namespace ToolBox {
std::string ToString(const CygnetInstall& install) { return install.ToString(); }
}  // namespace ToolBox
