// Test support: puts a built program into a test's own folder.
//
// The sanitizer builds of the programs weigh a few hundred megabytes each and
// many tests lay out a program folder of their own, side by side; a copy in
// every folder fills a small disk. A hard link costs nothing and is the same
// file, so a test must not change the linked file in place (its mode, owner or
// contents): that would change the built program. Tests that do take a copy.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

namespace platform::testing {

// Links `to` to the program `from`; copies it when the two lie on different
// file systems (or links are refused there).
inline void LinkOrCopyProgram(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::error_code ec;
  std::filesystem::create_hard_link(from, to, ec);
  if (ec) std::filesystem::copy_file(from, to);
}

}  // namespace platform::testing
