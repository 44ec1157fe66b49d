/*
 * Writes files and folders and hands them to the account behind a web request. RequestUser finds
 * that account, and callers pass it on as `owner`; a null owner keeps the file with the daemon's
 * account. The platform calls do the work and their errors are returned as they are, except in
 * UsersOwnFolder, which turns them into a text.
 */
#include "launcher/functions/request_files.h"

#include "launcher/process/user_extension.h"
#include "platform/file_system.h"
#include "platform/private_file.h"

namespace FunctionalCore {

std::optional<platform::UserAccount> RequestUser(const RosetteRequestInfo& request) {
  UserSession session;
  if (!UserExtension::GetSessionOfRosetteId(request.rosetteId, session)) return std::nullopt;
  return session.GetAccount();
}

platform::Error WriteRequestFile(const std::string& path, const std::string& content,
                                 const platform::UserAccount* owner) {
  if (!owner) return platform::ReplacePrivateFile(path, content);
  return platform::ReplaceFileOwnedBy(path, content, owner->uid, owner->gid);
}

namespace {

std::optional<platform::FileOwner> OwnerOf(const platform::UserAccount* owner) {
  if (!owner) return std::nullopt;
  return platform::FileOwner{owner->uid, owner->gid};
}

}  // namespace

platform::Error GiveRequestFile(const std::string& path, const platform::UserAccount* owner) {
  return platform::RestrictFileTo(path, OwnerOf(owner));
}

platform::Error GiveRequestFolder(const std::string& path, const platform::UserAccount* owner) {
  return platform::RestrictFolderTo(path, OwnerOf(owner));
}

std::string UsersOwnFolder(const std::string& parent, const platform::UserAccount& owner, std::string& reason) {
  const std::string folder = parent + "/u" + std::to_string(owner.uid);
  const platform::Error made = platform::MakeFolderOwnedBy(folder, owner.uid, owner.gid);
  if (!made) return folder;
  // Only "already exists" leads on to the checks below; any other error ends here with its text in
  // `reason`.
  if (made.code != platform::kAlreadyExists) {
    reason = "it cannot be made: " + platform::ErrorText(made);
    return {};
  }
  platform::FileInfo info;
  // The mask 077 picks the group and other bits: 0700 leaves 0 and passes, 0755 leaves 055 and is
  // refused. A failed lookup is refused first, before `info` is read.
  if (platform::GetFileInfo(folder, info, false) || info.isSymlink || !info.isDirectory || info.owner != owner.uid ||
      (info.permissions & 077) != 0) {
    reason = "the existing entry is not the user's own closed folder";
    return {};
  }
  return folder;
}

}  // namespace FunctionalCore
