// The helper's side of bench/download_media_bench.sh: one Utils::DownloadMedia
// call in this process, as the helper makes it (the helper's framework in the
// test context, its log below $QMB_TVX_TMP/LauncherData).
//
//   download_media_bench TARGET URL MD5 SIZE
//
// Prints "rc= log_bytes=": the call's result and the bytes this process
// logged. The driver times the process (wall clock and CPU) from outside, as
// it times curl.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "backbone/download_media.h"
#include "launcher/core/file_and_folders_manager.h"
#include "launcher/core/launcher_core.h"
#include "launcher/core/logger.h"
#include "launcher/install/media_data.h"

namespace {

std::uintmax_t LogBytes(const std::string& root) {
  std::uintmax_t total = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root + "/LauncherData", ec)) {
    if (entry.is_regular_file() && entry.path().extension() == ".txt") total += entry.file_size();
  }
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  const char* root = std::getenv("QMB_TVX_TMP");
  if (argc != 5 || root == nullptr) {
    std::fprintf(stderr, "usage: QMB_TVX_TMP=folder %s TARGET URL MD5 SIZE\n", argv[0]);
    return 2;
  }
  if (!LauncherCore::Initialize(FileAndFoldersManager::kContextTest, "Tessmire", "", "")) return 1;
  const MediaInfo media(argv[2], "media.zip", argv[3], std::stoll(argv[4]), "md5", "", "", false, "");
  const int rc = Utils::DownloadMedia(argv[1], media, 0, 100);
  Logger::Flush();
  std::printf("rc=%d log_bytes=%ju\n", rc, LogBytes(root));
  return 0;
}
