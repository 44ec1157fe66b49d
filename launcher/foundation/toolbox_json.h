// Typed reads of JSON members and the printable form of a JSON value.
#pragma once

#include <string>

#include "launcher/foundation/json_value.h"

namespace ToolBox {

// The compact JSON text; "nullptr" for a null pointer.
std::string ToString(const JSON::ValuePtr& value);

// Each read is true, with the member's value written out, when `value` is an
// Object holding `key` with a member of the kind asked for; otherwise false
// and the out value is untouched.
// A Number, converted to int (a number out of the int range is refused).
bool GetJSONValue(const JSON::ValuePtr& value, const std::string& key, int& out);
// The member itself, of any kind.
bool GetJSONValue(const JSON::ValuePtr& value, const std::string& key, JSON::ValuePtr& out);
// A String's text.
bool GetJSONValue(const JSON::ValuePtr& value, const std::string& key, std::string& out);
// True or False.
bool GetJSONValue(const JSON::ValuePtr& value, const std::string& key, bool& out);

}  // namespace ToolBox
