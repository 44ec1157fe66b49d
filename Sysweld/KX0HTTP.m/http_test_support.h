// Test support of the HTTP stack: scratch files and the output of an
// independent tool (python3, base64) run on them.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "platform/temp_dir.h"

namespace http_testing {

// A private scratch folder, removed with its files at the end.
class ScratchFolder {
 public:
  ScratchFolder() { EXPECT_FALSE(platform::MakePrivateTemporaryFolder("http-test-", path_)); }
  ~ScratchFolder() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  // Writes a file of the folder and answers its path.
  std::string Write(const std::string& name, const std::string& content) const {
    const std::string path = path_ + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// Runs a shell command and answers its standard output; the exit status
// must be 0.
inline std::string Run(const std::string& command) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  EXPECT_NE(pipe, nullptr) << command;
  if (pipe == nullptr) return output;
  char buffer[4096];
  for (std::size_t got; (got = fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, got);
  EXPECT_EQ(pclose(pipe), 0) << command;
  return output;
}

}  // namespace http_testing
