// Python's str as the independent judge of case mapping: the expected lower
// and upper case of every BMP code point, shared by the character and the
// string tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Expected lower and upper case of every BMP code point, from Python's str.
// Python applies the full mappings of SpecialCasing, which may give several
// characters; case mapping here is one character to one (a string's length
// never changes behind the caller's indexes), so where Python expands the
// expectation is the one-to-one mapping of the Unicode data:
// - lower case of U+0130 (I with dot above): Python gives "i" + U+0307, the
//   one-to-one lower case is "i";
// - upper case of "ß", "ŉ", the ligatures, the Armenian and Greek letters
//   that Python spells out: they keep their own character, except the Greek
//   letters with iota subscript, whose one-to-one upper case is their
//   title-case letter (U+1F80 -> U+1F88), which Python's str.title() gives.
const char kPythonCases[] = R"(
import sys
out = []
expanded = 0
for cp in range(0x10000):
    ch = chr(cp)
    lo, up = ch.lower(), ch.upper()
    if len(lo) != 1:
        expanded += 1
        lo = lo[0]
    if len(up) != 1:
        expanded += 1
        title = ch.title()
        up = title if len(title) == 1 else ch
    out.append('%x %x %x\n' % (cp, ord(lo), ord(up)))
sys.stdout.write(''.join(out))
sys.stderr.write('%d\n' % expanded)
)";

inline std::string RunPython(const char* script) {
  const std::string command = std::string("python3 -c \"") + [&] {
    std::string quoted;
    for (const char* p = script; *p; ++p) {
      if (*p == '"' || *p == '\\' || *p == '$' || *p == '`') quoted += '\\';
      quoted += *p;
    }
    return quoted;
  }() + "\" 2>/dev/null";
  std::string output;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    EXPECT_EQ(pclose(pipe), 0);
  }
  return output;
}

struct PythonCase {
  unsigned int code, lower, upper;
};

// One entry per BMP code point, in order.
inline std::vector<PythonCase> PythonCaseTable() {
  std::vector<PythonCase> table;
  std::istringstream lines(RunPython(kPythonCases));
  PythonCase c{};
  while (lines >> std::hex >> c.code >> c.lower >> c.upper) table.push_back(c);
  return table;
}

}  // namespace
