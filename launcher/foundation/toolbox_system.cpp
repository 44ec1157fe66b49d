/*
 * Describes the running system, turns error codes into text, and reads security descriptor texts
 * into access rights. The architecture and distribution are worked out on each call, with cached
 * forms that keep the first answer for the life of the process. BuildSecurityAttributes parses a
 * descriptor into rwx bits for root and for users; Mode turns the users' bits into file
 * permissions, and AllowsPeer checks a peer's uid against both sets.
 */
#include "launcher/foundation/toolbox_system.h"

#include <fstream>
#include <map>
#include <regex>

#include "launcher/core/logger.h"
#include "launcher/foundation/toolbox_file.h"
#include "launcher/foundation/zyl_ins_exception.h"
#include "platform/module.h"

namespace ToolBox {

std::vector<std::string> GetCommandLineArgs() {
  // Filled once: a thread-safe local of the first call.
  static const std::vector<std::string> arguments = platform::ProgramArguments();
  // The list is kept for the process, so if it is empty once, every later call throws as well.
  if (arguments.empty()) throw ZYLInsException("CommandLineToArgv failed.");
  return arguments;
}

std::string File::GetOsArchitecture() {
  const std::string machine = platform::MachineName();
  std::string result;
  if (machine == "x86_64") {
    result = "x64";
  } else if (machine == "i386" || machine == "i486" || machine == "i586" || machine == "i686") {
    result = "x86";
  } else if (machine == "aarch64" || machine == "arm64") {
    result = "ARM64";
  } else if (machine.rfind("arm", 0) == 0) {
    // Has to come after the arm64 test, as that name also starts with "arm"; armv7l ends here.
    result = "ARM";
  } else if (machine == "ia64") {
    result = "IA64";
  } else if (machine.empty()) {
    result = "UNKNOWN";
  } else {
    result = "<ERROR[" + machine + "]>";
  }
  Logger::RawDeep("[ToolBox::File::GetOsArchitecture] Resolved OS Architecture: [" + result + "].", false);
  return result;
}

std::string File::GetOsDistribution() {
  // The distribution's own name (os-release) and the kernel's release.
  std::string name;
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream file(path);
    std::string line;
    // A file that cannot be opened yields no lines, so the second path is tried when the first is
    // missing or gives no name.
    while (name.empty() && std::getline(file, line)) {
      if (line.rfind("PRETTY_NAME=", 0) == 0) {
        name = line.substr(12);
        // The length test keeps a lone quote from counting as both ends of a pair.
        if (name.size() >= 2 && (name.front() == '"' || name.front() == '\'') && name.back() == name.front()) {
          name = name.substr(1, name.size() - 2);
        }
      }
    }
    if (!name.empty()) {
      break;
    }
  }
  const std::string kernel = platform::KernelRelease();
  std::string result;
  if (name.empty() && kernel.empty()) {
    result = "LINUX ERROR";
  } else {
    result = (name.empty() ? std::string("Linux") : name) + (kernel.empty() ? "" : " " + kernel);
  }
  Logger::RawDeep("[ToolBox::File::GetOsDistribution] Resolved OS Distribution: [" + result + "].", false);
  return result;
}

std::string GetOsArchitectureCached() {
  static const std::string cached = File::GetOsArchitecture();
  return cached;
}

std::string GetOsDistributionCached() {
  static const std::string cached = File::GetOsDistribution();
  return cached;
}

std::string GetOsCode() { return "linux_x64"; }

namespace {

// The number Windows reports when it has no text for a message number.
constexpr std::uint32_t kMessageNotFound = 317;

std::string WithoutLineEnds(std::string text) {
  std::string result;
  for (const char c : text) {
    if (c != '\r' && c != '\n') {
      result += c;
    }
  }
  return result;
}

}  // namespace

std::string GetWinErrorMsg(const platform::Error& error) {
  const std::string text = platform::ErrorText(error);
  // A bare "Error 5" for code 5 says no more than the number, so a message in the style of a
  // failed lookup replaces it, unless an errno value is present.
  if (error.errnoValue == 0 && text == "Error " + std::to_string(error.code)) {
    return "[ToolBox::GetWinErrorMsg] FormatMessageW failed with error code [" + std::to_string(error.code) +
           "] with this error: ([" + std::to_string(kMessageNotFound) +
           "]: The system cannot find message text for this message number)";
  }
  return WithoutLineEnds(text);
}

std::string GetWinErrorMsg(std::uint32_t code) { return GetWinErrorMsg(platform::Error{code, 0}); }

std::string GetLastErrorText() {
  const platform::Error error = platform::GetLastError();
  return "(winerr [" + std::to_string(error.code) + "]: " + GetWinErrorMsg(error) + ")";
}

std::string GetHResultName(std::int32_t result) {
  static const std::map<std::uint32_t, std::string> kNames = {
      {0x00000000u, "S_OK"},         {0x00000001u, "S_FALSE"},       {0x80004001u, "E_NOTIMPL"},
      {0x80004002u, "E_NOINTERFACE"}, {0x80004003u, "E_POINTER"},     {0x80004004u, "E_ABORT"},
      {0x80004005u, "E_FAIL"},       {0x8000FFFFu, "E_UNEXPECTED"},  {0x80070005u, "E_ACCESSDENIED"},
      {0x80070006u, "E_HANDLE"},     {0x8007000Eu, "E_OUTOFMEMORY"}, {0x80070057u, "E_INVALIDARG"},
  };
  // The keys are unsigned, so the sign has to go: -2147467259 becomes 0x80004005, E_FAIL. A code
  // not listed is shown as a signed decimal.
  const auto found = kNames.find(static_cast<std::uint32_t>(result));
  return found != kNames.end() ? found->second : "HRESULT [" + std::to_string(result) + "]";
}

namespace Security {

namespace {

// The groups that a descriptor's trustees are folded into; kRemote entries must still parse but
// add no rights.
enum class Trustee { kRoot, kUsers, kRemote };

bool TrusteeOf(const std::string& sid, Trustee& trustee) {
  if (sid == "SY" || sid == "BA") {
    trustee = Trustee::kRoot;
  } else if (sid == "IU" || sid == "AU" || sid == "WD" || sid == "BU") {
    trustee = Trustee::kUsers;
  } else if (sid == "AN" || sid == "NS" || sid == "NU") {
    trustee = Trustee::kRemote;
  } else {
    return false;
  }
  return true;
}

// Rights text of an entry (a run of two-letter codes) as rwx bits.
bool RightsOf(const std::string& text, unsigned& rights) {
  static const std::map<std::string, unsigned> kRights = {
      {"GA", 7}, {"GR", 4}, {"GW", 2}, {"GX", 1}, {"FA", 7}, {"FR", 4}, {"FW", 2}, {"FX", 1},
  };
  rights = 0;
  // Codes are two letters each, so an odd length cannot be split and is refused.
  if (text.empty() || text.size() % 2 != 0) {
    return false;
  }
  for (size_t i = 0; i < text.size(); i += 2) {
    const auto found = kRights.find(text.substr(i, 2));
    if (found == kRights.end()) {
      return false;
    }
    // Rights add up: "GRGW" gives 4 | 2 = 6.
    rights |= found->second;
  }
  return true;
}

// Takes entries off the front one by one; a single entry that does not fit refuses the whole text.
// The outputs are written only at the end, so they are untouched on failure. "D:" alone is valid
// and grants nothing.
bool Parse(const std::string& sddl, unsigned& rootRights, unsigned& userRights) {
  // "D:" with optional flags (P, AI, AR), then the entries, and nothing else.
  static const std::regex kHeader("^D:(P|AI|AR)*");
  static const std::regex kEntry("^\\((A|D);(OI|CI|NP|IO|ID)*;([A-Z]+);;;([A-Z]{2})\\)");
  // Bounded by the callers' own constant texts; refuse anything long.
  if (sddl.size() > 1024) {
    return false;
  }
  std::smatch match;
  if (!std::regex_search(sddl, match, kHeader)) {
    return false;
  }
  std::string rest = sddl.substr(static_cast<size_t>(match.length(0)));
  unsigned allowRoot = 0, allowUsers = 0, denyRoot = 0, denyUsers = 0;
  while (!rest.empty()) {
    if (!std::regex_search(rest, match, kEntry)) {
      return false;
    }
    unsigned rights = 0;
    Trustee trustee{};
    if (!RightsOf(match[3].str(), rights) || !TrusteeOf(match[4].str(), trustee)) {
      return false;
    }
    const bool allow = match[1].str() == "A";
    if (trustee == Trustee::kRoot) {
      (allow ? allowRoot : denyRoot) |= rights;
    } else if (trustee == Trustee::kUsers) {
      (allow ? allowUsers : denyUsers) |= rights;
    }
    // match points into rest, so its captures are read before rest is replaced.
    rest = rest.substr(static_cast<size_t>(match.length(0)));
  }
  // A denial wins over a grant wherever it stands in the text: allowing 7 and denying 2 leaves 5.
  rootRights = allowRoot & ~denyRoot;
  userRights = allowUsers & ~denyUsers;
  return true;
}

}  // namespace

// Group and others get the same bits, from the users' rights alone; an invalid descriptor leaves
// 0700 for a folder and 0600 for a file. User rights of 4 give 0755 and 0644.
std::uint32_t SecurityAttributes::Mode(bool folder) const {
  const unsigned users = valid ? userRights : 0;
  unsigned group = users;
  if (folder && (group & 4)) {
    // Reading a folder's entries is of little use without x, which is needed to reach them.
    group |= 1;
  }
  if (!folder) {
    group &= 6;
  }
  const unsigned owner = folder ? 7 : 6;
  return (owner << 6) | (group << 3) | group;
}

// The owner passes first, even with an invalid descriptor. Others need every wanted bit, so 4
// granted does not meet 6 wanted, and wanting 0 is refused.
bool SecurityAttributes::AllowsPeer(std::uint32_t peerUid, std::uint32_t ownerUid, unsigned wanted) const {
  if (peerUid == ownerUid) {
    return true;
  }
  if (!valid) {
    return false;
  }
  const unsigned granted = peerUid == 0 ? (rootRights | userRights) : userRights;
  return wanted != 0 && (granted & wanted) == wanted;
}

void BuildSecurityAttributes(const std::string& sddl, SecurityAttributes& attributes) {
  // Clears what an earlier descriptor left, so a failed parse cannot keep old rights.
  attributes = SecurityAttributes{};
  attributes.inheritHandle = false;
  attributes.valid = Parse(sddl, attributes.rootRights, attributes.userRights);
  if (!attributes.valid) {
    attributes.rootRights = 0;
    attributes.userRights = 0;
    Logger::RawError("[ToolBox::Security::BuildSecurityAttributes] Cannot read the security descriptor [" + sddl +
                         "]: only the owner keeps access.",
                     false);
  }
}

}  // namespace Security

}  // namespace ToolBox
