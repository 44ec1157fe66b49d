#include "platform/process_identity.h"

#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>

namespace platform {
namespace {

// The state letter and the start time of /proc/<pid>/stat; false when the
// process is gone or the file has not the expected form. The command name
// (field 2) may hold blanks and parentheses: the fields after it are read
// from its last ')'.
bool ReadStat(std::uint32_t pid, char& state, std::uint64_t& startTicks) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!in || !std::getline(in, text)) return false;
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  // Field 3 is the state, field 22 the start time.
  for (int n = 3; n <= 22 && fields >> field; ++n) {
    if (n == 3) state = field.empty() ? '?' : field[0];
    if (n == 22) {
      const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), startTicks);
      return error == std::errc() && end == field.data() + field.size();
    }
  }
  return false;
}

bool ReadNumber(const std::string& text, std::uint64_t& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return !text.empty() && error == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::string ProcessIdentity::ToText() const { return std::to_string(pid) + " " + std::to_string(startTicks); }

bool ProcessIdentity::FromText(const std::string& text, ProcessIdentity& identity) {
  const std::size_t blank = text.find(' ');
  if (blank == std::string::npos) return false;
  std::uint64_t pid = 0;
  std::uint64_t ticks = 0;
  std::string rest = text.substr(blank + 1);
  while (!rest.empty() && (rest.back() == '\n' || rest.back() == '\r')) rest.pop_back();
  if (!ReadNumber(text.substr(0, blank), pid) || pid == 0 || pid > UINT32_MAX || !ReadNumber(rest, ticks)) return false;
  identity.pid = static_cast<std::uint32_t>(pid);
  identity.startTicks = ticks;
  return true;
}

Error IdentifyProcess(std::uint32_t pid, ProcessIdentity& identity) {
  char state = '?';
  std::uint64_t ticks = 0;
  if (pid == 0 || !ReadStat(pid, state, ticks)) return Error{kInvalidParameter, ESRCH};
  identity.pid = pid;
  identity.startTicks = ticks;
  return {};
}

bool IsProcessRunning(const ProcessIdentity& identity) {
  char state = '?';
  std::uint64_t ticks = 0;
  return identity.pid != 0 && ReadStat(identity.pid, state, ticks) && ticks == identity.startTicks && state != 'Z' &&
         state != 'X';
}

}  // namespace platform
