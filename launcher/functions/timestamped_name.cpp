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
constexpr int kNumbersPerSecond = 10000;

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
  const std::string stamped = prefix + ToolBox::FormatTime(std::nullopt, true, false, kFormat);
  // One caller at a time picks from the memory of names handed out, so two
  // callers never pick the same name; the lock is held for a few look-ups
  // only, never across a wait.
  const std::lock_guard<std::mutex> lock(issuedMutex);
  for (int number = 0; number < kNumbersPerSecond; ++number) {
    const std::string name = stamped + (number == 0 ? std::string() : "_" + std::to_string(number)) + suffix;
    const std::string path = folder + "/" + name;
    if (!Taken(path)) {
      issued.push_back(path);
      if (issued.size() > kRemembered) issued.pop_front();
      return name;
    }
  }
  return {};
}

}  // namespace FunctionalCore
