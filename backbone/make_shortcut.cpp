#include "backbone/make_shortcut.h"

#include "launcher/core/config.h"
#include "launcher/core/log_limits.h"
#include "launcher/core/logger.h"
#include "launcher/foundation/toolbox_env.h"
#include "launcher/foundation/toolbox_file.h"
#include "launcher/foundation/toolbox_known_folder.h"
#include "platform/private_file.h"
#include "platform/user.h"
#include "platform/user_path.h"

namespace Utils {
namespace {

constexpr int kTestModeOption = 1;
constexpr int kCoverageModeOption = 2;

std::string Joined(const std::vector<std::string>& elements, const std::string& separator) {
  std::string text;
  for (const std::string& element : elements) {
    if (!text.empty()) text += separator;
    text += element;
  }
  return text;
}

// A control character other than tab would end the line of its key and
// start another one.
bool HasLineBreakingCharacter(const std::string& text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && c != '\t') || byte == 0x7f) return true;
  }
  return false;
}

// A string value of the entry: \ and tab written as escapes.
std::string EntryString(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += c;
    }
  }
  return out;
}

// The command the entry's Exec line runs. GLib looks for the line's program
// before it turns "%%" into "%", so a program whose path holds "%" would
// never start from its entry: such a program is started by the system's
// shell, which gets its path as an argument, never as code to read
// (sh -c 'exec "$0" "$@"' program arguments...).
std::vector<std::string> EntryCommand(const std::vector<std::string>& cmd) {
  if (cmd.front().find('%') == std::string::npos) return cmd;
  std::vector<std::string> command = {"/bin/sh", "-c", "exec \"$0\" \"$@\""};
  command.insert(command.end(), cmd.begin(), cmd.end());
  return command;
}

std::string EntryText(const std::vector<std::string>& cmd, const std::string& name, const std::string& description,
                      const std::string& iconPath, int iconIndex) {
  std::string text = "[Desktop Entry]\nType=Application\nName=" + EntryString(name) + "\n";
  if (!description.empty()) text += "Comment=" + EntryString(description) + "\n";
  text += "Exec=" + DesktopExecValue(EntryCommand(cmd)) + "\n";
  if (iconIndex >= 0) text += "Icon=" + EntryString(iconPath) + "\n";
  text += "Terminal=false\n";
  return text;
}

}  // namespace

std::string DesktopExecValue(const std::vector<std::string>& cmd) {
  std::string quoted;
  for (const std::string& argument : cmd) {
    if (!quoted.empty()) quoted += ' ';
    quoted += '"';
    for (const char c : argument) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') {
        quoted += '\\';
        quoted += c;
      } else if (c == '%') {
        quoted += "%%";
      } else {
        quoted += c;
      }
    }
    quoted += '"';
  }
  return EntryString(quoted);
}

std::int32_t MakeShortcut(const std::vector<std::string>& cmd, const std::string& scName, const std::string& scDesc,
                          const std::string& iconPath, int iconIndex) {
  Logger::Debug("[Utils::MakeShortcut] Trying to create a shortcut with these parameters:\n\t-cmd: [" +
                LogLimits::Excerpt(Joined(cmd, " ")) + "]\n\t-scName: [" + LogLimits::Excerpt(scName, 256) +
                "]\n\t-scDesc: [" + LogLimits::Excerpt(scDesc, 256) + "]\n\t-iconPath: [" +
                LogLimits::Excerpt(iconPath, 256) + "]\n\t-iconIndex: [" + std::to_string(iconIndex) + "]");
  if (scName.empty() || iconPath.empty()) {
    Logger::Error(
        "[FunctionalCore::MakeShortcut] Invalid argument! Shortcut's name and icon's path are required.");
    return kShortcutFailed;
  }
  if (cmd.empty()) {
    Logger::Error("[FunctionalCore::MakeShortcut] The given command line is empty.");
    return kShortcutFailed;
  }
  bool refused = HasLineBreakingCharacter(scName) || HasLineBreakingCharacter(scDesc) ||
                 HasLineBreakingCharacter(iconPath);
  for (const std::string& element : cmd) refused = refused || HasLineBreakingCharacter(element);
  if (refused) {
    Logger::Error("[Utils::MakeShortcut] A name, description, icon path or command element holds a control "
                  "character; no shortcut is made.");
    return kShortcutFailed;
  }
  std::string name;
  if (ToolBox::File::CleanFileName(scName, name)) {
    Logger::Info("[Utils::MakeShortcut] The given filename contains invalid characters for Windows! Use this "
                 "cleaned version instead: [" +
                 LogLimits::Excerpt(name, 256) + "]");
  } else {
    name = scName;
  }

  std::string folder;
  if (Config::IsActivated(kTestModeOption)) {
    folder = ToolBox::GetEnv("QMB_TVX_TMP");
  } else if (!ToolBox::GetKnownFolderIdValue(ToolBox::FOLDERID_Desktop, folder) || folder.empty()) {
    Logger::Error("[Utils::MakeShortcut] Failed to retrieve KNOWNFOLDER's value [FOLDERID_Desktop].");
    return kShortcutFailed;
  }
  const std::string linkPath = folder + "/" + name + ".desktop";
  Logger::Info("[Utils::MakeShortcut] Trying to create a shortcut [" + LogLimits::Excerpt(linkPath, 512) +
               "] for this command line:\n" + LogLimits::Excerpt(Joined(cmd, ", ")) + "\nwith this icon: \"" +
               LogLimits::Excerpt(iconPath, 256) + "\"");

  // The folder and the entry are the user's own: a folder that is missing
  // (a fresh account has no desktop yet) is made, and no element of the path
  // may be a link or another account's folder.
  std::string reason;
  if (const platform::Error made = platform::MakeFoldersOfUser(folder, platform::CurrentUserId(), reason)) {
    Logger::Error("[Utils::MakeShortcut] The desktop folder cannot be used: " + LogLimits::Excerpt(reason, 512));
    return kShortcutFailed;
  }
  const std::string text = EntryText(cmd, name, scDesc, iconPath, iconIndex);
  if (Config::IsActivated(kCoverageModeOption)) return kShortcutOk;
  if (const platform::Error written = platform::ReplaceFileAtomically(linkPath, text, 0755)) {
    Logger::Error("[Utils::MakeShortcut] Save failed! (rc: " + std::to_string(kShortcutFailed) + ") " +
                  platform::ErrorText(written));
    return kShortcutFailed;
  }
  Logger::Debug("[Utils::MakeShortcut] Save succeeded for: " + LogLimits::Excerpt(linkPath, 512));
  return kShortcutOk;
}

}  // namespace Utils
