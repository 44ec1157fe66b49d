// Memory of a large medium on the daemon's installation path, per file of the
// medium, beside the standard tools on the same archive in the same run.
//
// The medium: volume 1 with its index file, its content list and N small
// files (a few dozen bytes each) in folders of 100, two levels deep, its
// manifest signed by the media checker with the build's private key; the
// archive is written by Python's zipfile (stored). For each N the bench runs,
// each in a fresh process of its own (this program run again) under GNU time,
// and reads their peak resident size:
//   start       this program doing nothing: the start-up size
//   install     what the daemon does with the downloaded archive, in its
//               order: the safe unpack (platform::ExtractZipArchive), the
//               list of volumes, the walk that picks the programs whose
//               signatures are checked, the media check in the process (as
//               the daemon runs it, every volume) and the content list; the
//               peak after each step is printed
//   unzip       unzip -qq of the archive into a fresh folder
//   zipfile     Python's zipfile listing the archive (infolist)
// and prints the install's peak beyond the start-up size per file, beside
// the same figure of unzip.
//
// Build in a Release folder (-DORVALON_BENCH=ON) and run:
//   build-rel/install_medium_memory_bench [--dir FOLDER] [--million] [N ...]
// N defaults to 100000; --million adds 1000000. The archives are kept in
// FOLDER (default: a private folder under TMPDIR, removed at the end) and
// reused by later runs with the same FOLDER; the unpacked trees are removed.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "launcher/install/media_content_list.h"
#include "launcher/install/installation_context.h"
#include "launcher/install/medium_programs.h"
#include "launcher/mediachecker/zyl_ins_media_checker.h"
#include "platform/temp_dir.h"
#include "platform/zip_archive.h"

namespace {

namespace fs = std::filesystem;

std::string Q(const std::string& text) { return "'" + text + "'"; }

// The peak resident size of this process so far, in KiB.
long PeakKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Runs the command's words as a child under GNU time, which reads its peak
// resident size from wait4 (a child forked from this process directly would
// count this process's size before its exec); the peak in KiB, or -1 when it
// failed.
long PeakOfChild(const std::string& folder, const std::vector<std::string>& words, double& seconds) {
  const std::string peakFile = folder + "/peak.txt";
  std::string command = "/usr/bin/time -f %M -o " + Q(peakFile);
  for (const auto& w : words) command += " " + Q(w);
  const auto start = std::chrono::steady_clock::now();
  const int status = std::system(command.c_str());
  seconds = Seconds(start);
  if (status != 0) {
    std::fprintf(stderr, "failed (%d): %s\n", status, command.c_str());
    return -1;
  }
  long peak = -1;
  std::ifstream(peakFile) >> peak;
  return peak;
}

int Shell(const std::string& command) { return std::system(command.c_str()); }

// Writes the medium of `files` files and its archive `archive`.
bool MakeArchive(const std::string& folder, long files, const std::string& archive, const std::string& key) {
  const std::string root = folder + "/medium";
  fs::remove_all(root);
  const std::string volume = root + "/Medium/1";
  fs::create_directories(volume + "/inst");
  std::ofstream(volume + "/1.txt") << "volume 1\n";
  std::ofstream(volume + "/inst/cafs.data") << "CODE\\linux_x64\\ABC.Core h1 10 NO TOP_PRODUCT\n";
  for (long i = 0; i < files; ++i) {
    char name[96];
    std::snprintf(name, sizeof name, "/data/package%04ld/resources%03ld", i / 10000, i / 100 % 100);
    if (i % 100 == 0) fs::create_directories(volume + name);
    char file[160];
    std::snprintf(file, sizeof file, "%s/resource_%07ld.dat", name, i);
    std::ofstream(volume + file) << "resource " << i << "\n";
  }
  ZYLInsMediaChecker checker;
  checker.Execute({"", "-generate", "-CD1Path", volume, "-privKey", key, "-quiet"});
  if (checker.GetReturnVal() != 0) {
    std::fprintf(stderr, "the manifest cannot be generated\n");
    return false;
  }
  const std::string python =
      "import os, sys, zipfile\n"
      "root, out = sys.argv[1], sys.argv[2]\n"
      "with zipfile.ZipFile(out, 'w', zipfile.ZIP_STORED, allowZip64=True) as z:\n"
      "    for d, dirs, names in os.walk(root):\n"
      "        dirs.sort()\n"
      "        for n in sorted(names):\n"
      "            p = os.path.join(d, n)\n"
      "            z.write(p, os.path.relpath(p, root))\n";
  std::ofstream(folder + "/zip.py") << python;
  const bool written = Shell("python3 " + Q(folder + "/zip.py") + " " + Q(root) + " " + Q(archive + ".part")) == 0;
  fs::remove_all(root);
  if (!written) return false;
  fs::rename(archive + ".part", archive);
  return true;
}

void Step(const char* name, std::chrono::steady_clock::time_point since) {
  std::printf("    %-9s peak %7ld KiB  %6.1f s\n", name, PeakKiB(), Seconds(since));
  std::fflush(stdout);
}

// The daemon's steps on the archive, in this process.
int Install(const std::string& archive, const std::string& target) {
  auto start = std::chrono::steady_clock::now();
  Step("start", start);
  platform::ZipReport report;
  if (platform::ExtractZipArchive(archive, target, platform::ZipLimits{}, report)) {
    std::printf("    unpack refused: %s\n", report.reason.c_str());
    return 1;
  }
  Step("unpack", start);
  const std::string mediaRoot = target + "/Medium";
  std::vector<std::string> volumes;
  std::string fault;
  if (!InstallationContext::ListVolumes(mediaRoot, volumes, fault)) {
    std::printf("    no volumes: %s\n", fault.c_str());
    return 1;
  }
  const std::vector<std::string> programs = MediumPrograms::List(mediaRoot);
  Step("programs", start);
  ZYLInsMediaChecker checker;
  checker.Execute({"", "-xml", target + ".report.xml", "-CD1Path", volumes.front(), "-nogui", "-noUserInput", "-cds",
                   "1", "-quiet"});
  if (checker.GetReturnVal() != 0) {
    std::printf("    check failed: %d\n", checker.GetReturnVal());
    return 1;
  }
  Step("check", start);
  MediaContent content("Medium", mediaRoot);
  if (!content.Parse()) {
    std::printf("    no content list\n");
    return 1;
  }
  Step("content", start);
  return programs.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--start") == 0) return 0;
  if (argc == 4 && std::strcmp(argv[1], "--install") == 0) return Install(argv[2], argv[3]);

  std::string folder;
  bool ownFolder = false;
  std::vector<long> counts;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--dir" && i + 1 < argc) {
      folder = argv[++i];
    } else if (arg == "--million") {
      counts.push_back(1000000);
    } else {
      counts.push_back(std::strtol(arg.c_str(), nullptr, 10));
    }
  }
  if (counts.empty() || counts.front() == 1000000) counts.insert(counts.begin(), 100000);
  if (folder.empty()) {
    if (platform::MakePrivateTemporaryFolder("install_medium_memory_bench_", folder)) return 1;
    ownFolder = true;
  }
  fs::create_directories(folder);
  std::string key;
#ifdef MEDIACHECK_BENCH_PRIVATE_KEY
  key = MEDIACHECK_BENCH_PRIVATE_KEY;
#endif
  if (key.empty()) {
    std::fprintf(stderr, "no private key in this build\n");
    return 1;
  }
  const std::string self = fs::read_symlink("/proc/self/exe");
  double seconds = 0;
  const long start = PeakOfChild(folder, {self, "--start"}, seconds);
  std::printf("start-up peak: %ld KiB\n", start);
  for (const long files : counts) {
    const std::string archive = folder + "/medium_" + std::to_string(files) + ".zip";
    if (!fs::exists(archive)) {
      const auto made = std::chrono::steady_clock::now();
      if (!MakeArchive(folder, files, archive, key)) return 1;
      std::printf("%ld files: archive written in %.1f s\n", files, Seconds(made));
    }
    std::printf("%ld files, archive %.1f MiB:\n", files, static_cast<double>(fs::file_size(archive)) / 1048576);
    std::fflush(stdout);
    const std::string target = folder + "/unpacked";
    fs::remove_all(target);
    const long install = PeakOfChild(folder, {self, "--install", archive, target}, seconds);
    fs::remove_all(target);
    fs::remove(target + ".report.xml");
    std::printf("  install  peak %7ld KiB  %6.1f s\n", install, seconds);
    const long unzip = PeakOfChild(folder, {"unzip", "-qq", archive, "-d", target}, seconds);
    fs::remove_all(target);
    std::printf("  unzip    peak %7ld KiB  %6.1f s\n", unzip, seconds);
    const long zipfile = PeakOfChild(
        folder, {"python3", "-c", "import sys, zipfile; zipfile.ZipFile(sys.argv[1]).infolist()", archive}, seconds);
    std::printf("  zipfile  peak %7ld KiB  %6.1f s\n", zipfile, seconds);
    if (install > 0 && unzip > 0) {
      std::printf("  per file beyond start-up: install %.0f B, unzip %.0f B\n",
                  static_cast<double>(install - start) * 1024 / files, static_cast<double>(unzip) * 1024 / files);
    }
    std::fflush(stdout);
  }
  if (ownFolder) fs::remove_all(folder);
  return 0;
}
