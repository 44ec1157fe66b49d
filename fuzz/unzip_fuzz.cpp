// Feeds arbitrary bytes to the unpacker as a zip archive. Whatever happens,
// the unpack either puts a target in place or leaves nothing at all beside
// it, and nothing it writes is a link or lies outside the target.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/temp_dir.h"
#include "platform/zip_archive.h"

namespace {

namespace fs = std::filesystem;

void Check(bool condition) {
  if (!condition) std::abort();
}

// A private folder of this process: fuzzing workers run side by side.
const fs::path& Scratch() {
  static const fs::path folder = [] {
    std::string path;
    Check(!platform::MakePrivateTemporaryFolder("unzip_fuzz_", path));
    fs::create_directories(fs::path(path) / "out");
    return fs::path(path);
  }();
  return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path& scratch = Scratch();
  const fs::path archive = scratch / "input.zip";
  {
    std::ofstream out(archive, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  platform::ZipLimits limits;
  limits.maxEntries = 256;
  limits.maxTotalBytes = 4u << 20;
  limits.ratioFloorBytes = 1u << 20;
  const fs::path target = scratch / "out" / "target";
  platform::ZipReport report;
  const platform::Error error = platform::ExtractZipArchive(archive.string(), target.string(), limits, report);
  std::size_t beside = 0;
  for (const auto& entry : fs::directory_iterator(scratch / "out")) {
    (void)entry;
    ++beside;
  }
  if (error) {
    Check(beside == 0);
    Check(!report.reason.empty());
  } else {
    Check(beside == 1);
    for (const auto& entry : fs::recursive_directory_iterator(target)) {
      const auto status = entry.symlink_status();
      Check(fs::is_regular_file(status) || fs::is_directory(status));
      const auto perms = static_cast<unsigned>(status.permissions());
      Check(perms == 0755 || perms == 0644);
    }
    Check(report.bytes <= limits.maxTotalBytes);
    fs::remove_all(target);
  }
  return 0;
}
