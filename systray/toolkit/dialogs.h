// The toolkit's message box and file dialogs. While the program replays a
// recorded scenario none of them appears: the message box gives 0 and the
// dialogs false, as if every dialog had been cancelled.
#pragma once

#include <memory>
#include <string>

namespace toolkit {

class UiWindow;

// Icon bits of the message box's type.
inline constexpr unsigned kMessageBoxIconError = 0x10;
inline constexpr unsigned kMessageBoxIconQuestion = 0x20;
inline constexpr unsigned kMessageBoxIconWarning = 0x30;
inline constexpr unsigned kMessageBoxIconInformation = 0x40;
// The answer of the box's one button, OK (also when the box is closed).
inline constexpr int kMessageBoxOk = 1;

// A modal message box over the window (none: over no window) with the text,
// the caption as its title, the icon of the type's icon bits and one OK
// button. Gives kMessageBoxOk; 0 without a display or while replaying.
int ShowMessageBox(const std::string& text, const std::string& caption, const std::shared_ptr<UiWindow>& window,
                   unsigned type);

// GTK's native file chooser (the desktop portal's where one is present),
// modal over the owner window.
class FileDialogs {
 public:
  explicit FileDialogs(std::shared_ptr<UiWindow> owner) : owner_(std::move(owner)) {}

  // Asks for a file to save: the folder preset when it exists, the file
  // name preset when not empty. True with the chosen path; false (the path
  // unchanged) when cancelled, on any failure, or while replaying.
  bool ShowSaveFileDialog(std::string& path, const std::string& folder, const std::string& fileName);
  // Asks for a folder (pickFolders) or a file to open, starting in the
  // default folder when it exists. As above.
  bool ShowOpenFolderDialog(std::string& path, bool pickFolders, const std::string& defaultFolder);

 private:
  std::shared_ptr<UiWindow> owner_;
};

}  // namespace toolkit
