/*
 * Checks the ELF reader against readelf on installed programs, against two small corpus files of
 * known layout, and against damaged copies of dash. The fixture gives a test its own temporary
 * folder, where altered copies are written before being read back through the same open-and-parse
 * path as real programs. The comparison test keeps the original dash open and sets variants
 * against it, so it needs dash to be installed, as does the test of damaged headers.
 */
#include "platform/program_code.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "platform/process_test_support.h"
#include "platform/program_code_test_support.h"

namespace {

namespace fs = std::filesystem;

// Two lowercase digits a byte, the form compared with readelf's output: 0x0a gives "0a". The
// unsigned loop variable keeps bytes from 0x80 up from becoming negative indexes.
std::string Hex(const std::string& bytes) {
  static const char* const kDigits = "0123456789abcdef";
  std::string text;
  for (const unsigned char c : bytes) {
    text += kDigits[c >> 4];
    text += kDigits[c & 15];
  }
  return text;
}

// OpenForReading returns an error that tests true on failure, hence the negation. A file that
// cannot be opened and one that is no program both give false.
bool Read(const std::string& path, platform::ProgramCode& code) {
  platform::RegularFile file;
  return !platform::RegularFile::OpenForReading(path, file) && platform::ReadProgramCode(file, code);
}

class ProgramCodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "progcodeXXXXXX").string();
    // mkdtemp replaces the X's in place, so `pattern` holds the folder's real name only after this
    // call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Write(const std::string& name, const std::string& content) const {
    std::ofstream(dir_ + "/" + name, std::ios::binary) << content;
    return dir_ + "/" + name;
  }
  std::string dir_;
};

// The build-id and the executable segments, as readelf (binutils) reads them
// from the system's programs.
TEST_F(ProgramCodeTest, ReadsWhatReadelfReads) {
  int checked = 0;
  for (const char* program : {"/usr/bin/dash", "/usr/bin/perl", "/usr/bin/ls", "/lib64/ld-linux-x86-64.so.2"}) {
    // Programs the system lacks are skipped; the count checked at the end keeps the test from
    // passing when none was found.
    if (!fs::exists(program)) continue;
    SCOPED_TRACE(program);
    ++checked;
    platform::ProgramCode code;
    ASSERT_TRUE(Read(fs::canonical(program).string(), code));
    EXPECT_TRUE(code.complete);
    const std::string notes = platform::testing::CommandOutput(std::string("readelf -n ") + program + " 2>/dev/null");
    const std::size_t at = notes.find("Build ID: ");
    ASSERT_NE(at, std::string::npos);
    // "Build ID: " is 10 characters long, so the digits run from at + 10 up to the end of that
    // line.
    EXPECT_EQ(Hex(code.buildId), notes.substr(at + 10, notes.find('\n', at) - at - 10));
    std::vector<platform::ProgramCode::Segment> expected;
    for (const auto& segment : platform::testing::ReadelfExecutableSegments(program)) {
      expected.push_back({segment.offset, segment.size});
    }
    ASSERT_EQ(code.segments.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(code.segments[i].offset, expected[i].offset);
      EXPECT_EQ(code.segments[i].size, expected[i].size);
    }
  }
  EXPECT_GT(checked, 0);
}

// Both classes and both byte orders: the small programs of the fuzz
// corpus, one 64-bit little-endian, one 32-bit big-endian, each with one
// executable segment of 16 bytes and a build-id of 8.
TEST_F(ProgramCodeTest, ReadsBothClassesAndByteOrders) {
  const struct {
    const char* name;
    std::uint64_t codeAt;
  } cases[] = {{"tiny64", 200}, {"tiny32be", 140}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::ProgramCode code;
    ASSERT_TRUE(Read(std::string(TEST_SOURCE_DIR) + "/fuzz/corpus/program_code_fuzz/" + c.name, code));
    EXPECT_TRUE(code.complete);
    EXPECT_EQ(code.buildId, std::string("\x01\x02\x03\x04\x05\x06\x07\x08"));
    ASSERT_EQ(code.segments.size(), 1u);
    EXPECT_EQ(code.segments[0].offset, c.codeAt);
    EXPECT_EQ(code.segments[0].size, 16u);
  }
}

// Two programs are the same code when their executable segments hold the
// same bytes, wherever those lie in each file.
TEST_F(ProgramCodeTest, SameCodeComparesTheExecutableSegments) {
  const std::string dashPath = fs::canonical("/usr/bin/dash").string();
  std::ifstream in(dashPath, std::ios::binary);
  const std::string dash((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  platform::ProgramCode code;
  ASSERT_TRUE(Read(dashPath, code));
  ASSERT_FALSE(code.segments.empty());
  std::string changedCode = dash;
  // Flips one bit in the middle of the first executable segment. Sizes and headers stay equal, so
  // the byte comparison alone can tell this copy apart.
  changedCode[code.segments[0].offset + code.segments[0].size / 2] ^= 1;
  std::string changedTail = dash;
  // The last byte of the file is expected to lie outside the executable segments; the "tail" case
  // also appends text, so the file length differs too.
  changedTail.back() ^= 1;
  struct Case {
    std::string name;
    std::string content;
    bool same;
  };
  const Case cases[] = {
      {"copy", dash, true},
      {"tail", changedTail + "more", true},
      {"code", changedCode, false},
      {"ls", "", false},
  };
  platform::RegularFile original;
  ASSERT_FALSE(platform::RegularFile::OpenForReading(dashPath, original));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The "ls" case has no content of its own: it stands for a different real program, opened
    // where it is installed.
    const std::string path = c.name == "ls" ? fs::canonical("/usr/bin/ls").string() : Write(c.name, c.content);
    platform::RegularFile file;
    platform::ProgramCode other;
    ASSERT_FALSE(platform::RegularFile::OpenForReading(path, file));
    ASSERT_TRUE(platform::ReadProgramCode(file, other));
    EXPECT_EQ(platform::SameCode(original, code, file, other), c.same);
  }
}

// Files that are no program, or whose headers lie about where their parts
// are or how large they are: no program, or an incomplete one, and no read
// beyond what the bounds allow.
TEST_F(ProgramCodeTest, HostileHeadersAreNoProgram) {
  const std::string dashPath = fs::canonical("/usr/bin/dash").string();
  std::ifstream in(dashPath, std::ios::binary);
  const std::string dash((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Overwrites bytes in a copy without changing its length: patched(4, {9}) alters just the class
  // byte. The header offsets used below are those of the 64-bit layout.
  const auto patched = [&](std::size_t at, std::initializer_list<unsigned char> bytes) {
    std::string copy = dash;
    std::size_t i = at;
    for (const unsigned char b : bytes) copy[i++] = static_cast<char>(b);
    return copy;
  };
  struct Case {
    std::string name;
    std::string content;
    bool program;
  };
  // The first three are shorter than the 52 bytes a header needs. Class and order must be 1 or 2.
  // The table offset becomes 0x7fffffffffffffff, far past the end; 65535 entries of 56 bytes would
  // take 3669960 bytes, over the 64 KiB bound; an entry size of 8 is under the 56 required. The
  // half keeps the headers at its front, so it is still read.
  const Case cases[] = {
      {"empty", "", false},
      {"magic", "\x7f" "ELF", false},
      {"script", "#!/bin/sh\necho\n", false},
      {"class", patched(4, {9}), false},
      {"order", patched(5, {7}), false},
      {"tablefar", patched(32, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f}), false},  // e_phoff
      {"entries", patched(56, {0xff, 0xff}), false},                                       // e_phnum
      {"entrysize", patched(54, {8, 0}), false},                                           // e_phentsize
      {"half", dash.substr(0, dash.size() / 2), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::ProgramCode code;
    EXPECT_EQ(Read(Write(c.name, c.content), code), c.program);
    // Reading succeeds for a cut copy, so a caller has to look at `complete` as well as at the
    // result.
    if (c.name == "half") EXPECT_FALSE(code.complete);
  }
}

}  // namespace
