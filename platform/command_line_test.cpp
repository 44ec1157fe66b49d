/*
 * Tests SplitCommandLine in three ways: a table of lines with their expected lists, a round trip
 * through a quoter written here, and command lines built by Python. In the last two the input list
 * itself is the expected result, so the quoter and the splitter must agree on each blank, quote
 * and backslash.
 */
#include "platform/command_line.h"

#include <cstdio>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace {

using Argv = std::vector<std::string>;

TEST(CommandLine, SplitsByRuntimeRules) {
  struct Case {
    const char* line;
    Argv expected;
  };
  // In the line a"b"" c d the first quote opens quoting, the pair inside gives one literal quote
  // and quoting stays on, so the blanks belong to the item: ab" c d.
  const Case cases[] = {
      {"", {}},
      {" \t ", {}},
      {"prog", {"prog"}},
      {"  prog  ", {"prog"}},
      {"prog \"abc\" d e", {"prog", "abc", "d", "e"}},
      {"prog a\\\\\\b d\"e f\"g h", {"prog", "a\\\\\\b", "de fg", "h"}},
      {"prog a\\\\\\\"b c d", {"prog", "a\\\"b", "c", "d"}},
      {"prog a\\\\\\\\\"b c\" d e", {"prog", "a\\\\b c", "d", "e"}},
      {"prog a\"b\"\" c d", {"prog", "ab\" c d"}},
      {"prog \"\" x \"\"", {"prog", "", "x", ""}},
      {"prog \"a\"\"\"b\"", {"prog", "a\"b"}},
      {"prog a\tb", {"prog", "a", "b"}},
      {"prog \"unterminated arg", {"prog", "unterminated arg"}},
      {"prog trailing\\\\", {"prog", "trailing\\\\"}},
      // The program name knows no escapes: quotes toggle, backslashes stay.
      {"\"/opt/my dir/prog\" -x", {"/opt/my dir/prog", "-x"}},
      {"\"C:\\Program Files\\\" a", {"C:\\Program Files\\", "a"}},
      {"pro\"g ra\"m x", {"prog ram", "x"}},
      {"\"\" a", {"", "a"}},
      {"/usr/bin/env\tA=1", {"/usr/bin/env", "A=1"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::SplitCommandLine(c.line), c.expected) << c.line;
  }
}

// The usual quoting of one argument for these rules: quote when needed,
// double the backslashes that precede a quote, escape quotes.
std::string QuoteArgument(const std::string& arg) {
  // An empty argument must be quoted too, or it would vanish among the blanks.
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) return arg;
  std::string out = "\"";
  std::size_t slashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++slashes;
      continue;
    }
    if (c == '"') {
      // The pending backslashes are doubled and one more escapes the quote: one backslash and a
      // quote become three backslashes and a quote.
      out.append(slashes * 2 + 1, '\\');
    } else {
      out.append(slashes, '\\');
    }
    slashes = 0;
    out += c;
  }
  // The closing quote follows, so trailing backslashes are doubled, else they would escape it:
  // "dir with blank\" gets two at its end.
  out.append(slashes * 2, '\\');
  out += '"';
  return out;
}

TEST(CommandLine, QuotedArgumentListsRoundTrip) {
  const Argv lists[] = {
      {"/bin/echo"},
      {"/bin/echo", ""},
      {"/opt/with blank/prog", "a b", "", "c"},
      {"/bin/prog", "say \"hi\"", "\"", "\"\"", "x\"y\"z"},
      {"/bin/prog", "\\", "\\\\", "a\\", "a\\\\", "dir with blank\\", "\\\"", "a\\\\\\\"b"},
      {"/bin/prog", "\t", " leading", "trailing ", "tab\tin"},
      {"/bin/prog", "ünï cødé", "--opt=va lue"},
  };
  for (const auto& argv : lists) {
    // The program is quoted without escaping, as its rule knows none; a quote in argv[0] would not
    // survive the round trip.
    std::string line = "\"" + argv[0] + "\"";
    for (std::size_t i = 1; i < argv.size(); ++i) line += " " + QuoteArgument(argv[i]);
    EXPECT_EQ(platform::SplitCommandLine(line), argv) << line;
  }
}

// Python's subprocess.list2cmdline quotes for the same rules: an independent
// quoter whose command lines must split back into its lists.
TEST(CommandLine, SplitsWhatAnIndependentQuoterBuilt) {
  const Argv lists[] = {
      {"/bin/prog", "a b", "", "c"},
      {"/bin/prog", "x\\", "say \"hi\"", "\\\"", "tab\tin"},
      {"/bin/prog", "a\\\\\\\"b", "dir with blank\\", "\"\"", " "},
  };
  // One run of Python for all lists: items end with US (0x1F), lists with
  // RS (0x1E); it prints one command line per list.
  const std::string file = ::testing::TempDir() + "qv_list2cmdline";
  {
    std::ofstream out(file, std::ios::binary);
    for (const auto& argv : lists) {
      for (const auto& item : argv) out << item << '\x1f';
      out << '\x1e';
    }
  }
  // Each separator ends its item or list, so split leaves an empty last piece; [:-1] drops it and
  // real empty items stay.
  const std::string command =
      "python3 -c \"import subprocess, sys\n"
      "for l in open(sys.argv[1], 'rb').read().decode().split('\\x1e')[:-1]:\n"
      "    print(subprocess.list2cmdline(l.split('\\x1f')[:-1]))\" " +
      file;
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[4096];
  for (std::size_t got; (got = fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, got);
  ASSERT_EQ(pclose(pipe), 0);
  std::istringstream lines(output);
  for (const auto& argv : lists) {
    std::string line;
    // One line per list holds because none of the items has a newline.
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_EQ(platform::SplitCommandLine(line), argv) << line;
  }
  std::remove(file.c_str());
}

}  // namespace
