/*
 * Checks an identifier's form in stages: the number of groups, their lengths and digits, then
 * version and variant.
 */
#include "backbone/utils.h"

#include <cstddef>
#include <vector>

#include "launcher/foundation/toolbox_text.h"

namespace Utils {

bool IsValidRosetteUUID(const std::string& text) {
  std::vector<std::string> groups;
  // Lower case first, so the checks below need only "a" to "f".
  ToolBox::Split(ToolBox::ToLower(text), "-", groups);
  static constexpr std::size_t kLengths[] = {8, 4, 4, 4, 12};
  if (groups.size() != 5) return false;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    if (groups[i].size() != kLengths[i]) return false;
    for (const char c : groups[i]) {
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
  }
  // The length check has shown every group to be non-empty, so front() is valid.
  if (groups[2].front() != '4') return false;
  const char variant = groups[3].front();
  return variant == '8' || variant == '9' || variant == 'a' || variant == 'b';
}

}  // namespace Utils
