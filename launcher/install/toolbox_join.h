// Joins of a map of JSON values and of a set of texts, for the dumps of the
// installation contexts and of the installer's variables.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "launcher/foundation/json_value.h"

namespace ToolBox {

// "key=<compact JSON>" per entry in key order ("null" for a null pointer),
// separated by `separator`; empty for an empty map.
std::string JoinMap(const std::map<std::string, JSON::ValuePtr>& values, const std::string& separator);
// The items in order, separated by `separator`; an empty first item adds
// nothing and no separator follows it.
std::string JoinSet(const std::set<std::string>& items, const std::string& separator);
// The items in order, separated by `separator`.
std::string JoinStrings(const std::vector<std::string>& items, const std::string& separator);

}  // namespace ToolBox
