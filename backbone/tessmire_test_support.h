// Tessmire as the package installs it, for the tests that run the program:
// a folder of the test with the program in "bin" beside a "data.dir" that
// places its data in "data", and a runtime folder of its own "rt" (0700; the
// tests pass it as ZYLLD_RUNTIME_DIR).
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "launcher/core/core_test_support.h"
#include "platform/program_link_test_support.h"

namespace tessmire_test {

struct Layout {
  std::string root;
  std::string bin;
  std::string rt;
};

// Makes the layout in a new folder of the temporary folder named after
// `prefix`; an empty root when the folder cannot be made.
inline Layout MakeLayout(const std::string& prefix) {
  namespace fs = std::filesystem;
  std::string pattern = (fs::temp_directory_path() / (prefix + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  Layout layout{pattern, pattern + "/bin", pattern + "/rt"};
  fs::permissions(layout.root, fs::perms(0755));
  fs::create_directories(layout.bin);
  fs::create_directories(layout.rt);
  fs::permissions(layout.rt, fs::perms(0700));
  platform::testing::LinkOrCopyProgram(TESSMIRE_BINARY, layout.bin + "/Tessmire");
  core_testing::WriteFile(layout.bin + "/data.dir", layout.root + "/data\n");
  return layout;
}

}  // namespace tessmire_test
