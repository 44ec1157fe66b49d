#include "launcher/process/package_version.h"

#include <chrono>
#include <vector>

#include "launcher/foundation/toolbox_env.h"
#include "platform/program_output.h"

namespace PackageVersion {

namespace {

// The system's package tools, by their full paths, with a fixed environment:
// nothing of the caller's PATH or locale changes what they answer.
constexpr const char* kDpkg = "/usr/bin/dpkg";
constexpr const char* kDpkgDeb = "/usr/bin/dpkg-deb";
constexpr const char* kDpkgQuery = "/usr/bin/dpkg-query";
constexpr std::size_t kMaxAnswer = 4096;

const std::vector<std::string>& ToolEnvironment() {
  static const std::vector<std::string> environment = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"};
  return environment;
}

// The tool's exit code and its output's lines; -1 when it did not run to
// its end with an answer of a sensible size.
int Ask(const std::vector<std::string>& argv, std::vector<std::string>& lines) {
  std::string output;
  int exitCode = -1;
  lines.clear();
  // dpkg's tools answer in well under a second; a package or database that
  // keeps one busy is not waited for beyond this.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  if (platform::RunForOutput(argv, ToolEnvironment(), kMaxAnswer, deadline, output, exitCode)) return -1;
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    lines.push_back(output.substr(start, end - start));
    start = end + 1;
  }
  return exitCode;
}

}  // namespace

std::string DpkgRoot() {
#ifdef ORVALON_TEST_HOOKS
  return ToolBox::GetEnv("ZYLLD_DPKG_ROOT");
#else
  return {};
#endif
}

std::string WhyNotInstallable(const std::string& package, const std::string& root) {
  std::vector<std::string> fields;
  if (Ask({kDpkgDeb, "--show", "--showformat=${Package}\n${Version}\n", package}, fields) != 0 ||
      fields.size() != 2 || fields[0].empty() || fields[1].empty()) {
    return "the package's name and version cannot be read";
  }
  const std::string& name = fields[0];
  const std::string& version = fields[1];
  std::vector<std::string> installed;
  // The machine's database unless a root is given (dpkg-query then reads the
  // root's own): the program names no database path of its own.
  std::vector<std::string> query = {kDpkgQuery};
  if (!root.empty()) query.push_back("--root=" + root);
  for (const char* argument : {"--show", "--showformat=${db:Status-Status}\n${Version}\n", "--"}) {
    query.emplace_back(argument);
  }
  query.push_back(name);
  const int queried = Ask(query, installed);
  // 1: dpkg knows no package of that name.
  if (queried == 1) return {};
  if (queried != 0 || installed.size() != 2) return "the installed version of " + name + " cannot be read";
  if (installed[0] == "not-installed" || installed[0] == "config-files" || installed[1].empty()) return {};
  std::vector<std::string> ignored;
  const int older = Ask({kDpkg, "--compare-versions", version, "lt", installed[1]}, ignored);
  if (older == 1) return {};
  if (older == 0) {
    return "its version " + version + " is older than the installed version " + installed[1] + " of " + name +
           ": a downgrade is refused";
  }
  return "the versions " + version + " and " + installed[1] + " cannot be compared";
}

}  // namespace PackageVersion
