// Test support: what readelf, an independent reader of ELF files, says of a
// program, to check the program code reader against and to make near-copies.
#pragma once

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "platform/process_test_support.h"

namespace platform::testing {

// The file offset and size of each loaded executable segment of the program
// at `path`, in the order readelf lists its program headers.
struct ReadelfSegment {
  std::uint64_t offset;
  std::uint64_t size;
};

inline std::vector<ReadelfSegment> ReadelfExecutableSegments(const std::string& path) {
  std::istringstream lines(CommandOutput("readelf -lW '" + path + "' 2>/dev/null"));
  std::vector<ReadelfSegment> segments;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string type, offset, address, physical, fileSize, memorySize, flags;
    fields >> type >> offset >> address >> physical >> fileSize >> memorySize;
    std::getline(fields, flags);
    if (type == "LOAD" && flags.find('E') != std::string::npos) {
      segments.push_back({std::stoull(offset, nullptr, 16), std::stoull(fileSize, nullptr, 16)});
    }
  }
  return segments;
}

}  // namespace platform::testing
