/*
 * Builds one string from a container's entries, with the separator placed before each later item,
 * so none trails.
 */
#include "launcher/install/toolbox_join.h"

namespace ToolBox {

namespace {

void AppendItem(std::string& out, const std::string& item, const std::string& separator) {
  if (!out.empty()) out += separator;
  out += item;
}

}  // namespace

std::string JoinMap(const std::map<std::string, JSON::ValuePtr>& values, const std::string& separator) {
  std::string out;
  // An item holds at least "=", so even an empty key is followed by a separator.
  for (const auto& [key, value] : values) AppendItem(out, key + "=" + (value ? value->ToString() : "null"), separator);
  return out;
}

std::string JoinSet(const std::set<std::string>& items, const std::string& separator) {
  std::string out;
  for (const auto& item : items) AppendItem(out, item, separator);
  return out;
}

std::string JoinStrings(const std::vector<std::string>& items, const std::string& separator) {
  std::string out;
  // Going by index keeps leading empty items: "" and "a" with "," give ",a", where JoinSet gives
  // "a".
  for (std::size_t i = 0; i < items.size(); ++i) out += (i == 0 ? "" : separator) + items[i];
  return out;
}

}  // namespace ToolBox
