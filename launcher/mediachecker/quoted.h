// A value between two double-quote characters, as the checker's messages
// quote paths and names.
#pragma once

#include <string>

inline std::string Quoted(const std::string& text) { return "\"" + text + "\""; }
