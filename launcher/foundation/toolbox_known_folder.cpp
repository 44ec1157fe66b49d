/*
 * Resolves a known folder identifier to a path, for the calling user or for the user of a given
 * session. A session is first turned into an account, which needs root; then the identifier is
 * compared with the desktop's, and last the desktop path is read for that account or for the
 * caller. A failure is logged and returns before out is written.
 */
#include "launcher/foundation/toolbox_known_folder.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "launcher/core/logger.h"
#include "launcher/foundation/toolbox_text.h"
#include "platform/error.h"
#include "platform/session.h"
#include "platform/user.h"
#include "platform/user_dirs.h"

namespace ToolBox {

namespace {

// The result the shell gives for a known folder it does not know
// (the Windows "file not found" as a result code).
constexpr std::uint32_t kFolderNotFound = 0x80070002u;

// data4 is an array, so == would compare addresses; memcmp compares its eight bytes.
bool SameGuid(const Guid& a, const Guid& b) {
  return a.data1 == b.data1 && a.data2 == b.data2 && a.data3 == b.data3 &&
         std::memcmp(a.data4, b.data4, sizeof a.data4) == 0;
}

// The account of the user logged on in the session; none, with the last
// error set, when the caller may not act for it or the session is unknown.
std::optional<platform::UserAccount> SessionAccount(std::uint32_t sessionId) {
  // Checked before the lookup, so a caller other than root gets the privilege error whether or not
  // the session exists.
  if (platform::CurrentUserId() != 0) {
    platform::SetLastError({platform::kPrivilegeNotHeld, EPERM});
    return std::nullopt;
  }
  const auto session = platform::FindSession(*platform::CurrentSessionProvider(), sessionId);
  const auto account = session ? platform::FindUserById(session->uid) : std::nullopt;
  // An unknown session and a uid without an account end in the same error.
  if (!account) platform::SetLastError({platform::kInvalidParameter, EINVAL});
  return account;
}

}  // namespace

std::string GuidToString(const Guid& id) {
  // 38 characters and the closing null.
  char text[39];
  std::snprintf(text, sizeof text, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", id.data1, id.data2, id.data3,
                id.data4[0], id.data4[1], id.data4[2], id.data4[3], id.data4[4], id.data4[5], id.data4[6],
                id.data4[7]);
  return text;
}

bool GetKnownFolderIdValue(const Guid& id, std::string& out, std::optional<std::uint32_t> sessionId) {
  const std::string guid = GuidToString(id);
  Logger::RawInternal("[ToolBox::GetKnownFolderIdValue] Trying to retrieve the value of KnownFolderID [" + guid +
                      "] using " +
                      (sessionId ? "this sessionId [" + std::to_string(*sessionId) + "]" : "the current session"));
  std::optional<platform::UserAccount> account;
  // Tests whether an id was given, not its value, so session 0 counts as a session too.
  if (sessionId) {
    account = SessionAccount(*sessionId);
    if (!account) {
      Logger::RawWarnWithWinErr("[ToolBox::GetKnownFolderIdValue] Failed to retrieve user's token!");
      return false;
    }
  }
  if (!SameGuid(id, FOLDERID_Desktop)) {
    char result[16];
    std::snprintf(result, sizeof result, "0x%08x", kFolderNotFound);
    Logger::RawError("[ToolBox::GetKnownFolderIdValue] SHGetKnownFolderPath FAILED (" + std::string(result) + ")!");
    return false;
  }
  if (account) {
    std::string refused;
    out = platform::DesktopFolderOfUser(*account, &refused);
    // A refused file is only a warning: the folder returned is kept and the call still succeeds.
    if (!refused.empty()) {
      Logger::RawWarn("[ToolBox::GetKnownFolderIdValue] The user folders file of [" + account->name +
                      "] is not read: " + refused);
    }
  } else {
    out = platform::DesktopFolder();
  }
  Logger::RawInternal("[ToolBox::GetKnownFolderIdValue] The KnownFolder [" + guid + "] has been resolved to: " +
                      Quoted(out));
  return true;
}

}  // namespace ToolBox
