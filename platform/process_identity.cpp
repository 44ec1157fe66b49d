/*
 * Tells processes apart by id, start time and real user id, so that a later process that got the
 * same id is not taken for the earlier one. IdentifyProcess reads these values from /proc, ToText
 * and FromText carry them through one line of text, and IsProcessRunning reads /proc again and
 * compares. The overload that takes a handle also checks against the pidfd. No state is kept
 * between calls.
 */
#include "platform/process_identity.h"

#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/process.h"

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
  // Reached when the line ends before field 22. `state` may be set by then, so the outputs count
  // only when the result is true.
  return false;
}

// The real user id of /proc/<pid>/status; false when the process is gone.
bool ReadAccount(std::uint32_t pid, std::uint32_t& account) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (in && std::getline(in, line)) {
    std::istringstream fields(line);
    std::string key;
    if (fields >> key && key == "Uid:") return static_cast<bool>(fields >> account);
  }
  return false;
}

bool ReadNumber(const std::string& text, std::uint64_t& value) {
  // from_chars accepts no leading blank or sign and reports overflow; the check of `end` refuses
  // trailing text such as "12x".
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return !text.empty() && error == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::string ProcessIdentity::ToText() const {
  // Without an account the text has two fields, as in "41 9000", and FromText gives back an empty
  // account.
  return std::to_string(pid) + " " + std::to_string(startTicks) + (account ? " " + std::to_string(*account) : "");
}

bool ProcessIdentity::FromText(const std::string& text, ProcessIdentity& identity) {
  std::string rest = text;
  while (!rest.empty() && (rest.back() == '\n' || rest.back() == '\r')) rest.pop_back();
  std::vector<std::string> fields;
  // Each blank separates, so "41  9000" yields an empty middle field, which ReadNumber refuses.
  for (std::size_t at = 0;;) {
    const std::size_t blank = rest.find(' ', at);
    fields.push_back(rest.substr(at, blank == std::string::npos ? std::string::npos : blank - at));
    if (blank == std::string::npos) break;
    at = blank + 1;
  }
  std::uint64_t pid = 0;
  std::uint64_t ticks = 0;
  std::uint64_t account = 0;
  // Ids are parsed as 64 bits so that too large a value is refused, not cut down: 4294967297 would
  // otherwise become 1. `identity` is written only once every field has passed.
  if (fields.size() < 2 || fields.size() > 3 || !ReadNumber(fields[0], pid) || pid == 0 || pid > UINT32_MAX ||
      !ReadNumber(fields[1], ticks) || (fields.size() == 3 && (!ReadNumber(fields[2], account) || account > UINT32_MAX))) {
    return false;
  }
  identity.pid = static_cast<std::uint32_t>(pid);
  identity.startTicks = ticks;
  identity.account = fields.size() == 3 ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(account))
                                        : std::nullopt;
  return true;
}

Error IdentifyProcess(std::uint32_t pid, ProcessIdentity& identity) {
  char state = '?';
  std::uint64_t ticks = 0;
  std::uint32_t account = 0;
  if (pid == 0 || !ReadStat(pid, state, ticks) || !ReadAccount(pid, account)) return Error{kInvalidParameter, ESRCH};
  identity.pid = pid;
  identity.startTicks = ticks;
  identity.account = account;
  return {};
}

Error IdentifyProcess(const ProcessHandle& process, ProcessIdentity& identity) {
  if (!process.IsValid()) return Error{kInvalidHandle, EBADF};
  ProcessIdentity read;
  if (Error error = IdentifyProcess(process.Pid(), read)) return error;
  // Checked against the handle after the read: the id was still its own.
  ProcessIds ids;
  if (Error error = process.Identity(ids)) return error;
  // The same process answered both reads, so a difference means its real user id changed in
  // between. `identity` then keeps its old value.
  if (ids.realUid != read.account) return Error{kInvalidParameter, ESRCH};
  identity = read;
  return {};
}

bool IsProcessRunning(const ProcessIdentity& identity) {
  char state = '?';
  std::uint64_t ticks = 0;
  std::uint32_t account = 0;
  // A zombie keeps its /proc entry until it is reaped, yet counts as ended here. An identity
  // without an account matches on id and start time alone.
  return identity.pid != 0 && ReadStat(identity.pid, state, ticks) && ticks == identity.startTicks && state != 'Z' &&
         state != 'X' && (!identity.account || (ReadAccount(identity.pid, account) && account == *identity.account));
}

}  // namespace platform
