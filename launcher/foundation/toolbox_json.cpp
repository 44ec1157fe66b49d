/*
 * Looks up a member by key and writes it out only once its kind has been checked, so a failed read
 * leaves the caller's value alone. The reads share one lookup, in which a null value and a missing
 * key end the same way.
 */
#include "launcher/foundation/toolbox_json.h"

namespace ToolBox {

namespace {

JSON::ValuePtr MemberOf(const JSON::ValuePtr& value, const std::string& key) {
  return value ? value->GetMember(key) : JSON::ValuePtr();
}

}  // namespace

std::string ToString(const JSON::ValuePtr& value) { return value ? value->ToString() : std::string("nullptr"); }

bool GetJSONValue(const JSON::ValuePtr& value, const std::string& key, int& out) {
  const JSON::ValuePtr member = MemberOf(value, key);
  if (!member || !member->IsNumber()) {
    return false;
  }
  try {
    // A number such as 99999999999 throws before the assignment, so out keeps its old value.
    out = member->GetInt();
  } catch (const std::exception&) {
    // Not an int (a fraction is cut, but a number out of range is refused).
    return false;
  }
  return true;
}

bool GetJSONValue(const JSON::ValuePtr& value, const std::string& key, JSON::ValuePtr& out) {
  const JSON::ValuePtr member = MemberOf(value, key);
  // Only a missing member fails; a JSON null is a member and is handed out.
  if (!member) {
    return false;
  }
  out = member;
  return true;
}

bool GetJSONValue(const JSON::ValuePtr& value, const std::string& key, std::string& out) {
  const JSON::ValuePtr member = MemberOf(value, key);
  if (!member || !member->IsString()) {
    return false;
  }
  out = member->GetString();
  return true;
}

bool GetJSONValue(const JSON::ValuePtr& value, const std::string& key, bool& out) {
  const JSON::ValuePtr member = MemberOf(value, key);
  if (!member || !member->IsBool()) {
    return false;
  }
  // The IsBool test above lets a false result here mean False and not another kind.
  out = member->IsTrue();
  return true;
}

}  // namespace ToolBox
