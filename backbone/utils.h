// Small checks of the helper's command line.
#pragma once

#include <string>

namespace Utils {

// True for a navigation identifier in the form of a random (version 4) UUID:
// five groups of 8, 4, 4, 4 and 12 hexadecimal digits joined by "-", the
// third beginning with "4", the fourth with "8", "9", "a" or "b". Upper-case
// digits are accepted; braces, other versions and variants are refused.
bool IsValidRosetteUUID(const std::string& text);

}  // namespace Utils
