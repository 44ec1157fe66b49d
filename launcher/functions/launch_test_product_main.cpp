// launch_test_product: the program of the launch tests' installations, a
// program of the tests' own rather than a copy of a system program (a copy
// of one, even with bytes appended, is that program to the deny list).
//
// It is the interpreter of an installation's script: "#!" and this program's
// path on the script's first line, the file to record into on its second.
// Started through the script, it gets the script's path and the script's
// arguments, and writes them into that file, each followed by a NUL, as a
// shell's printf '%s\0' "$0" "$@" would.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::FILE* script = std::fopen(argv[1], "r");
  if (script == nullptr) return 3;
  char line[4096];
  // The first line is the interpreter's; the second names the record.
  const bool named = std::fgets(line, sizeof line, script) != nullptr && std::fgets(line, sizeof line, script) != nullptr;
  std::fclose(script);
  if (!named) return 4;
  line[std::strcspn(line, "\n")] = '\0';
  std::FILE* record = std::fopen(line, "w");
  if (record == nullptr) return 5;
  for (int i = 1; i < argc; ++i) std::fwrite(argv[i], 1, std::strlen(argv[i]) + 1, record);
  return std::fclose(record) == 0 ? 0 : 6;
}
