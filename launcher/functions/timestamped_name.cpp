#include "launcher/functions/timestamped_name.h"

#include <deque>
#include <mutex>
#include <optional>

#include "launcher/foundation/toolbox_file.h"
#include "launcher/foundation/toolbox_time.h"

namespace FunctionalCore {
namespace {

constexpr const char* kFormat = "%Y_%m_%d-%H%M%S";
// The paths handed out most recently; a file is usually made soon after its
// name, so a short memory covers the time before it exists.
constexpr std::size_t kRemembered = 256;
constexpr int kAttempts = 100;
constexpr std::uint32_t kPauseMs = 50;

std::mutex issuedMutex;
std::deque<std::string> issued;  // guarded by issuedMutex

bool Taken(const std::string& path) {
  for (const auto& known : issued) {
    if (known == path) return true;
  }
  return ToolBox::File::IsExisting(path);
}

}  // namespace

std::string NewTimestampedName(const std::string& folder, const std::string& prefix, const std::string& suffix) {
  // One caller at a time, so that two callers never pick the same name; the
  // wait for the next second is short, and only a collision waits at all.
  const std::lock_guard<std::mutex> lock(issuedMutex);
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const std::string name = prefix + ToolBox::FormatTime(std::nullopt, true, false, kFormat) + suffix;
    const std::string path = folder + "/" + name;
    if (!Taken(path)) {
      issued.push_back(path);
      if (issued.size() > kRemembered) issued.pop_front();
      return name;
    }
    ToolBox::Sleep(kPauseMs);
  }
  return {};
}

}  // namespace FunctionalCore
