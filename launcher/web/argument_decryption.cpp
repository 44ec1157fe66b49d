#include "launcher/web/argument_decryption.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <exception>
#include <mutex>
#include <vector>

#include "launcher/core/config.h"
#include "launcher/core/file_and_folders_manager.h"
#include "launcher/core/log_limits.h"
#include "launcher/core/logger.h"
#include "launcher/foundation/json_value.h"
#include "launcher/foundation/toolbox_file.h"
#include "launcher/foundation/url_check.h"
#include "launcher/web/certified_domain.h"
#include "launcher/web/operations_as_user.h"
#include "launcher/web/origin_rule.h"
#include "launcher/foundation/toolbox_text.h"
#include "platform/private_file.h"

namespace Operations {

namespace {

constexpr const char* kPrefix = "[Operations::DecryptArgument] ";
constexpr const char* kAllowlistName = "whiteList_url";
// The allowlist holds at most this many URLs.
constexpr std::size_t kMaxAllowlistEntries = 100;

// The user's answers to the trust question.
constexpr int kTrustFromNowOn = 43;
constexpr int kTrustThisTime = 42;
constexpr int kDoNotTrust = 40;

std::atomic<bool> gConsoleTestMode{false};

// The allowlist of security servers, shared by every decryption. `mutex`
// guards the three fields; it is never held while the user is asked or the
// service is called.
struct Allowlist {
  std::mutex mutex;
  bool loaded = false;
  std::string path;
  std::vector<std::string> urls;
};

Allowlist& TheAllowlist() {
  static Allowlist allowlist;
  return allowlist;
}

using ToolBox::Quoted;

std::string Joined(const std::vector<std::string>& items) {
  std::string text;
  for (const std::string& item : items) text += (text.empty() ? "" : ",") + item;
  return text;
}

// The record names a security service and carries a ticket to present to it.
bool CanAuthenticate(const RosetteRequestInfo& request) {
  return request.valid && !request.encryptionWsUrl.empty() &&
         (!request.casTgc.empty() || !request.casTransientUrl.empty());
}

// A restricted option that removes a protection: honoured only in the
// console test mode, never when the daemon runs as a service.
bool TestOptionHonoured(int option) { return gConsoleTestMode.load() && Config::IsActivated(option); }

// Reads the allowlist file once. False when the program's folder cannot be
// had: the list then stays unloaded and a later call tries again.
bool LoadAllowlist(Allowlist& allowlist, const RosetteRequestInfo& request) {
  if (allowlist.loaded) return true;
  std::string folder;
  if (!FileAndFoldersManager::GetFolder(FOLDER_BASE_INSTALL_PATH, folder, true, &request)) {
    Logger::Error(std::string(kPrefix) + "Cannot resolve the program's folder: the allowlist is not loaded.");
    return false;
  }
  allowlist.path = folder + "/" + kAllowlistName;
  if (ToolBox::File::IsExisting(allowlist.path)) {
    if (ToolBox::File::ReadLines(allowlist.path, allowlist.urls)) {
      Logger::Debug(std::string(kPrefix) + "Allowlist set to: [" + LogLimits::Excerpt(Joined(allowlist.urls)) + "]");
    } else {
      allowlist.urls.clear();
      Logger::Error(std::string(kPrefix) + "Failed to read this file: " + allowlist.path);
    }
  }
  allowlist.loaded = true;
  return true;
}

bool InCertifiedDomain(const std::string& url) {
  try {
    return ToolBox::Security::CheckUrl(url, CertifiedDomainPattern(), true);
  } catch (const std::exception& error) {
    Logger::Error(std::string(kPrefix) + "The certified domain cannot be checked: " + error.what());
    return false;
  }
}

// Appends `url` (once) and replaces the file in one step; a write failure is
// logged with `failureText` and the URL stays trusted in memory. Beyond
// kMaxAllowlistEntries the oldest URL of the certified domain (trusted
// without a question, so trusted again at its next use) goes first, and only
// when there is none the oldest of all.
void AddToAllowlist(Allowlist& allowlist, const std::string& url, const std::string& failureText) {
  if (std::find(allowlist.urls.begin(), allowlist.urls.end(), url) != allowlist.urls.end()) return;
  allowlist.urls.push_back(url);
  while (allowlist.urls.size() > kMaxAllowlistEntries) {
    auto oldest = std::find_if(allowlist.urls.begin(), allowlist.urls.end() - 1, InCertifiedDomain);
    if (oldest == allowlist.urls.end() - 1) oldest = allowlist.urls.begin();
    allowlist.urls.erase(oldest);
  }
  std::string content;
  for (const std::string& line : allowlist.urls) content += line + "\n";
  if (platform::ReplaceFileAtomically(allowlist.path, content, 0644)) {
    Logger::Error(std::string(kPrefix) + failureText + Quoted(allowlist.path));
  }
}

bool IsHostCharacter(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-'; }

bool AllDigits(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The trust decision for a URL that is not on the allowlist: true when it may
// be used. Automatic for the certified domain, else the user's answer.
bool TrustedNow(Allowlist& allowlist, const RosetteRequestInfo& request, const std::string& url,
                const std::string& shownUrl) {
  // Checked first, for the certified domain too: a URL with user
  // information does not say plainly which server the ticket goes to.
  std::string server;
  if (!BaseServerOf(url, server)) {
    Logger::Error(std::string(kPrefix) +
                  "Refused this URL: it has user information or no readable server, so the user cannot be shown "
                  "where the ticket would go: " +
                  Quoted(shownUrl));
    return false;
  }
  if (InCertifiedDomain(url)) {
    Logger::Info(std::string(kPrefix) + "Automatically accept this URL: " + shownUrl);
    std::lock_guard<std::mutex> lock(allowlist.mutex);
    AddToAllowlist(allowlist, url, "Failed to update the content of the Allowlist here: ");
    return true;
  }
  Logger::Debug(std::string(kPrefix) + "URL's base server: " + server);
  const int answer = AskUrlValidation(request, server);
  switch (answer) {
    case kDoNotTrust:
      Logger::Info(std::string(kPrefix) + "The user has refused this URL: " + Quoted(shownUrl));
      return false;
    case kTrustThisTime:
      Logger::Info(std::string(kPrefix) + "The user has temporarily accepted this URL: " + Quoted(shownUrl));
      return true;
    case kTrustFromNowOn: {
      Logger::Info(std::string(kPrefix) + "The user has accepted this URL: " + Quoted(shownUrl));
      std::lock_guard<std::mutex> lock(allowlist.mutex);
      AddToAllowlist(allowlist, url, "Failed to update content of the Allowlist here: ");
      return true;
    }
    default:
      Logger::Error(std::string(kPrefix) + "Validation GUI failed! Return code: [" + std::to_string(answer) + "]");
      return false;
  }
}

}  // namespace

bool BaseServerOf(const std::string& url, std::string& server) {
  const std::size_t schemeEnd = url.find("://");
  if (schemeEnd == std::string::npos || schemeEnd == 0) return false;
  const std::string scheme = url.substr(0, schemeEnd);
  if (!std::all_of(scheme.begin(), scheme.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
      })) {
    return false;
  }
  const std::size_t authorityStart = schemeEnd + 3;
  const std::size_t authorityEnd = url.find_first_of("/?#", authorityStart);
  const std::string authority = url.substr(authorityStart, authorityEnd - authorityStart);
  // The host, then an optional ":" and port. Anything else in the authority
  // (user information before an "@", a backslash some clients read as "/")
  // means the URL does not say plainly which server it goes to.
  std::string host;
  std::string port;
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string::npos) return false;
    host = authority.substr(0, close + 1);
    const std::string inside = host.substr(1, host.size() - 2);
    if (inside.empty() || !std::all_of(inside.begin(), inside.end(), [](char c) {
          return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
        })) {
      return false;
    }
    const std::string rest = authority.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return false;
    if (!rest.empty()) port = rest.substr(1);
    if (!rest.empty() && (port.empty() || !AllDigits(port))) return false;
  } else {
    const std::size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    if (host.empty() || !std::all_of(host.begin(), host.end(), IsHostCharacter)) return false;
    if (colon != std::string::npos) {
      port = authority.substr(colon + 1);
      if (port.empty() || !AllDigits(port)) return false;
    }
  }
  server = scheme + "://" + host;
  return true;
}

int AskUrlValidation(const RosetteRequestInfo& request, const std::string& server) {
  JSON::ValuePtr content;
  AsUser::RunOperationByUserExtension(request, "url", JSON::MakeString(server, true), content);
  if (!content || !content->IsNumber()) return 2;
  try {
    return content->GetInt();
  } catch (const std::exception&) {
    return 2;
  }
}

void AnnounceUnencryptedArguments(bool consoleTestMode) {
  gConsoleTestMode.store(consoleTestMode);
  const struct {
    int option;
    const char* name;
    const char* effect;
  } options[] = {
      {Config::NO_NEED_SEC, "NO_NEED_SEC", "function arguments of requests without a ticket are taken unencrypted"},
      {Config::IGNORE_POPUP, "IGNORE_POPUP", "any security server is trusted without asking the user"},
  };
  for (const auto& option : options) {
    if (!Config::IsActivated(option.option)) continue;
    if (consoleTestMode) {
      Logger::Warn(std::string(kPrefix) + option.name + " is activated: " + option.effect + ". Test use only!");
    } else {
      Logger::Warn(std::string(kPrefix) + option.name + " is ignored outside the console test mode.");
    }
  }
}

void ForgetAllowlistForTests() {
  Allowlist& allowlist = TheAllowlist();
  std::lock_guard<std::mutex> lock(allowlist.mutex);
  allowlist.loaded = false;
  allowlist.path.clear();
  allowlist.urls.clear();
}

bool DecryptArgument(const RosetteRequestInfo& request, const std::string& argument, std::string& plain) {
  if (!CanAuthenticate(request)) {
    if (TestOptionHonoured(Config::NO_NEED_SEC)) {
      Logger::Debug(std::string(kPrefix) +
                    "No CASTGC or security server specified! Aborting decryption and using the raw argument: " +
                    LogLimits::Excerpt(argument));
      plain = argument;
      return true;
    }
    Logger::Debug(std::string(kPrefix) + "No CASTGC or security server specified! Aborting decryption.");
    plain.clear();
    return false;
  }
  const std::string& url = request.encryptionWsUrl;
  const std::string shownUrl = LogLimits::Excerpt(url);
  Allowlist& allowlist = TheAllowlist();
  bool listed = false;
  {
    std::lock_guard<std::mutex> lock(allowlist.mutex);
    if (!LoadAllowlist(allowlist, request)) return false;
    listed = std::find(allowlist.urls.begin(), allowlist.urls.end(), url) != allowlist.urls.end();
  }
  if (!listed && !TestOptionHonoured(Config::IGNORE_POPUP) && !TrustedNow(allowlist, request, url, shownUrl)) {
    return false;
  }
  std::string answer;
  const int result = AsUser::CallWebService(request, url, argument, answer, true);
  if (result != 0) {
    Logger::Error(std::string(kPrefix) + "Failed to access Web service behind " + Quoted(shownUrl) +
                  "! (Status code: " + std::to_string(result) + ")");
    return false;
  }
  plain = answer;
  return true;
}

}  // namespace Operations
