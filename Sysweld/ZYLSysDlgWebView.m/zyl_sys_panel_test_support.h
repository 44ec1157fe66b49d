// The panel tests' scratch folders. The web-view folder is settled once per
// process: every test of a program shares one (DataRoot), below a scratch
// folder of the program's own.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace panel_testing {

// A private scratch folder, removed at the end.
struct Scratch {
  std::string path;
  Scratch() {
    char name[] = "/tmp/panel-test-XXXXXX";
    path = ::mkdtemp(name);
  }
  ~Scratch() { std::filesystem::remove_all(path); }
};

inline Scratch& DataRoot() {
  static Scratch scratch;
  static const bool set = ::setenv("QMB_TVX_TMP", scratch.path.c_str(), 1) == 0;
  (void)set;
  return scratch;
}

}  // namespace panel_testing
