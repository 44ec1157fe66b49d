// descriptor_report: a test program that reports, from its own main, what it
// was started with: its arguments, its environment and its open descriptors
// with what they name. It writes the report to the file named by its first
// argument, one entry a line ("arg ", "env " or "fd " and the entry).
//
// The descriptors are listed before anything else is opened, at a moment the
// program controls: the dynamic loader's short-lived descriptors are closed
// by then, so the list shows exactly what the start left open.
#include <dirent.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::vector<std::string> lines;
  DIR* folder = opendir("/proc/self/fd");
  if (folder == nullptr) return 3;
  const int own = dirfd(folder);
  while (const dirent* entry = readdir(folder)) {
    const std::string name = entry->d_name;
    if (name == "." || name == ".." || std::atoi(name.c_str()) == own) continue;
    char target[PATH_MAX] = {};
    const ssize_t length = readlink(("/proc/self/fd/" + name).c_str(), target, sizeof target - 1);
    lines.push_back("fd " + name + " " + std::string(target, length > 0 ? static_cast<std::size_t>(length) : 0));
  }
  closedir(folder);
  for (int i = 0; i < argc; ++i) lines.push_back(std::string("arg ") + argv[i]);
  for (char** entry = environ; *entry != nullptr; ++entry) lines.push_back(std::string("env ") + *entry);

  std::FILE* out = std::fopen(argv[1], "w");
  if (out == nullptr) return 4;
  for (const std::string& line : lines) std::fprintf(out, "%s\n", line.c_str());
  return std::fclose(out) == 0 ? 0 : 5;
}
