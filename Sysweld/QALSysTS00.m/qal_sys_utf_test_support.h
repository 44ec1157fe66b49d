// Test support for the text conversions: runs a reference program (Python's
// codecs, iconv) over bytes in a private temporary folder and gives back what
// it wrote.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process_test_support.h"
#include "platform/temp_dir.h"

namespace text_testing {

class Scratch {
 public:
  Scratch() { EXPECT_FALSE(platform::MakePrivateTemporaryFolder("qal-text-", m_path)); }
  ~Scratch() {
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
  }
  std::string Path(const std::string& name) const { return m_path + "/" + name; }

 private:
  std::string m_path;
};

inline void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs `python3 -c script in out` with `input` in the file "in" and answers
// the file "out".
inline std::string RunPython(const std::string& script, const std::string& input) {
  Scratch scratch;
  WriteFile(scratch.Path("in"), input);
  const auto process = platform::testing::StartProgram({"python3", "-c", script, scratch.Path("in"), scratch.Path("out")});
  EXPECT_EQ(platform::testing::ExitCodeOf(process), 0u) << script;
  return ReadFile(scratch.Path("out"));
}

// Runs iconv(1) from one encoding to another over `input`; an empty answer
// with ok false when iconv refused the bytes.
inline std::string RunIconv(const std::string& from, const std::string& to, const std::string& input,
                            bool* ok = nullptr) {
  Scratch scratch;
  WriteFile(scratch.Path("in"), input);
  const auto process = platform::testing::StartProgram(
      {"sh", "-c", "exec iconv -f \"$1\" -t \"$2\" \"$3\" > \"$4\"", "iconv", from, to, scratch.Path("in"),
       scratch.Path("out")});
  const bool success = platform::testing::ExitCodeOf(process) == 0;
  if (ok != nullptr) {
    *ok = success;
  } else {
    EXPECT_TRUE(success) << from << " -> " << to;
  }
  return ReadFile(scratch.Path("out"));
}

inline std::string BytesOf(const std::u16string& units) {
  return std::string(reinterpret_cast<const char*>(units.data()), units.size() * sizeof(char16_t));
}

inline std::u16string UnitsOf(const std::string& bytes) {
  std::u16string units(bytes.size() / sizeof(char16_t), u'\0');
  std::memcpy(units.data(), bytes.data(), units.size() * sizeof(char16_t));
  return units;
}

}  // namespace text_testing
