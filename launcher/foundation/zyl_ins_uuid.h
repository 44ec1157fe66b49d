// Random identifiers in the text form of version-4 UUIDs (8-4-4-4-12
// hexadecimal digits). The installation names each multi-media installation
// (upper case) and each installer input file (lower case) with one.
#pragma once

#include <string>

class ZYLInsUuid {
 public:
  // A new identifier, with upper-case digits when `upperCase` is set.
  // The bits come from the kernel's generator, so identifiers are neither
  // predictable nor repeated between threads or processes started at the
  // same moment. Throws ZYLInsException when the generator fails.
  static std::string Generate(bool upperCase);
};
