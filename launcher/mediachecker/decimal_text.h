// Decimal text to int with the rules and failure texts the checker's messages
// carry: leading white space and a sign are accepted, reading stops at the
// first other character, and the failures read "invalid stoi argument" and
// "stoi argument out of range".
#pragma once

#include <string>

// True with `value` set on success; false with `errorText` set otherwise.
bool DecimalTextToInt(const std::string& text, int& value, std::string& errorText);
