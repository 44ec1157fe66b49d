// The Options window: the daemon's logs folder (opened in the file manager),
// a support archive of the logs, the local cache folder (the daemon's data
// store, moved by one SetPath message on the daemon's global pipe) and the
// "Diagnostics" tab.
//
// GTK runs on one thread, so the window lives on the tray's main thread: it
// is built and shown by the constructor, and Run turns the loop until it
// closes. The logs archive is written on a worker thread while the window is
// insensitive, so the tray's icon and spinner stay alive meanwhile. In the
// replay mode of the toolkit error boxes and file dialogs are not shown.
#pragma once

#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/pipe.h"
#include "systray/toolkit/controls.h"
#include "systray/toolkit/tab.h"
#include "systray/toolkit/ui_application.h"
#include "systray/toolkit/ui_window.h"

namespace systray {

constexpr const char* kOptionsTitle = "Vantorix Launcher Options";
constexpr const char* kOptionsClass = "VqLauncherOptions";
constexpr int kOptionsWidth = 640;
constexpr int kOptionsHeight = 320;

// The texts Save and the buttons show.
constexpr const char* kPathTooLong = "Selected path is too long.\nPlease choose a path shorter than 260 characters.";
constexpr const char* kCannotCreateDefault = "Cannot create default cache directory: ";
constexpr const char* kPathMissing = "Selected path does not exist.";
constexpr const char* kPathNotWritable = "Selected path is not writable.";
constexpr const char* kCannotContact = "Cannot contact the Vantorix Launcher.\nPlease make sure that the service is started.";
constexpr const char* kCannotSave = "Cannot save data.\nPlease make sure that the service is started.";
// The daemon's answers to SetPath other than done, and no answer at all.
constexpr const char* kSaveRefused =
    "The Vantorix Launcher refused to change the cache directory.\nOnly an administrator can change this setting.";
constexpr const char* kSaveFailed = "The Vantorix Launcher cannot use the selected path.\nPlease choose another directory.";
// The daemon could not store the setting (its own data folder is full or
// read-only): the folder chosen is not to blame, and nothing changed.
constexpr const char* kSaveNotStored =
    "The Vantorix Launcher could not store this setting.\nThe cache directory is unchanged; please make sure that "
    "the Launcher's data folder is not full or read-only.";
// Heads the error box of a logs archive that could not be written, followed
// by its reason (LogsArchive::Failure).
constexpr const char* kArchiveNotWritten = "The logs archive could not be written and was removed.\n";
constexpr const char* kLogsFolderMissing = "The directory doesn't exist.\nPlease make sure that the service is running.";
// The window's result once the daemon has refused a Save, until a later Save
// is done: "Lumivane --options" then ends with it.
constexpr int kOptionsSaveRefusedResult = 1;
// How long Save waits for the daemon's answer, in milliseconds.
constexpr int kSetPathAnswerDeadlineMs = 10000;
// The window's own limit on the cache path, in characters.
constexpr std::size_t kMaxCachePathCharacters = 260;
// The folder table is a small JSON file; a longer one is not read.
constexpr std::size_t kMaxFolderTableBytes = 1024 * 1024;

// The daemon's folders the window uses, from its main data folder
// ("<base>/Quorvane/Orvalon", see DaemonMainDataFolder); all empty when that
// is empty.
struct OptionsFolders {
  std::string logs;              // "<data>/logs"
  std::string defaultDataStore;  // "<data>/defaultDataStore"
  std::string folderTable;       // "<data>/InternalData/faf_manager.save"
};
OptionsFolders OptionsFoldersOf(const std::string& mainDataFolder);

// The cache folder the daemon's folder table names: USER_DATA's String
// "baseString". The default data store when the table cannot be read (not
// a regular file of root or this user, writable by no one else), is not
// JSON or lacks the member; empty without a data folder.
std::string ReadCacheDirectory(const OptionsFolders& folders);

// Save's checks of the folder entered, in order: length (260 characters or
// more), existence (the missing default data store is made with its
// parents), write access (a file can be made and removed in it). Empty when
// it passes, with `path` the absolute, normalised form the daemon is sent
// (the daemon would resolve a relative one against its own folder); else
// the error text.
std::string CheckCacheFolder(const std::string& entered, const std::string& defaultDataStore, std::string& path);

// The SetPath message for USER_DATA, in the JSON library's compact form.
std::string SetPathMessage(const std::string& path);

// One connection to the daemon's global pipe (root's, then this user's; no
// wait, no retry), one write of the message and the daemon's answer, read
// within `answerDeadlineMs`. Empty when the daemon has done it, else the
// error text: kSaveRefused when the daemon refused it, kSaveFailed when it
// could not set the folder, kSaveNotStored when it could not store it,
// kCannotSave when the message could not be written or no answer came (or
// `abort` was signalled while it was awaited).
std::string SendToDaemon(const std::string& message, int answerDeadlineMs = kSetPathAnswerDeadlineMs,
                         const platform::StopEvent* abort = nullptr);

// Hands an existing folder to the desktop's opener (xdg-open); the error
// text when the folder does not exist, else empty.
std::string OpenFolder(const std::string& folder);

// The archive's proposed name: "logs-" + the local time as
// "%Y%m%dT%H%M%S%z" + ".tar.gz".
std::string FormatArchiveTimestamp(std::time_t now);
std::string ArchiveFileName(std::time_t now);
// Where the save dialog starts: the user's desktop folder (XDG user dirs,
// else ~/Desktop) when it exists, else TMPDIR, else /tmp.
std::string ArchiveInitialFolder();

// What a diagnostics run touches of the window. Shared with the run, so that
// a run that outlives the window holds objects that still exist; its calls
// into the window go through UiWindow::Invoke and fail at once once the
// window is gone.
struct DiagnosticsView {
  std::shared_ptr<toolkit::UiWindow> window;
  std::shared_ptr<toolkit::RichEditor> report;
  std::shared_ptr<toolkit::PushButton> button;
  std::string mainDataFolder;  // the daemon's, for the write-permission check
};
// The body of the diagnostics thread (systray/diagnostics.cpp): the run, then
// the button enabled again and a synchronisation point of the replay.
void DiagnosticsThreadMain(const DiagnosticsView& view);

class Options {
 public:
  // Builds and shows the window; the folders come from the daemon's main
  // data folder.
  explicit Options(const std::string& mainDataFolder);
  ~Options();
  Options(const Options&) = delete;
  Options& operator=(const Options&) = delete;

  // Turns the loop until the window closes; its result.
  int Run();
  // Checks the cache folder and sends it; true when the daemon has moved
  // its data store. A refusal of the daemon's makes the window's result
  // kOptionsSaveRefusedResult until a later Save is done. The daemon's
  // answer is awaited on a worker thread while the loop turns and the window
  // is insensitive: a window closed meanwhile (SIGTERM, the daemon's
  // WM_CLOSE before a self-update) stops the wait at once, and the program
  // ends without waiting for a daemon that does not answer.
  bool Save();
  std::string ReadCacheDirectory() const { return systray::ReadCacheDirectory(folders_); }
  std::string GetDefaultDataStorePath() const { return folders_.defaultDataStore; }
  void OpenLogsFolder(const std::string& folder);
  void CreateLogsArchive();
  // Writes the logs archive of the daemon's data folder at `path` on a
  // worker thread; the window is insensitive until it is written, the loop
  // keeps turning. When the window closes meanwhile the archive stops at
  // once and its file is removed. An archive that could not be written is
  // removed and an error box says why.
  void WriteLogsArchive(const std::string& path);
  void RunDiagnostics();
  void ShowError(const std::string& text);
  // Runs `work` on a worker thread while the loop turns and the window is
  // insensitive; `cancel` (from the loop's thread) ends it at once when the
  // window closes meanwhile. True when the window is still open afterwards
  // (sensitive again).
  bool WorkWhileOpen(const std::function<void()>& work, const std::function<void()>& cancel);

  const std::shared_ptr<toolkit::UiWindow>& Window() const { return window_; }
  const std::shared_ptr<toolkit::TextEditor>& CacheEditor() const { return txtCache_; }
  const std::shared_ptr<toolkit::TextEditor>& LogsEditor() const { return txtLogs_; }
  const std::shared_ptr<toolkit::RichEditor>& Report() const { return report_; }
  const std::shared_ptr<toolkit::PushButton>& RunDiagnosticsButton() const { return btnRunDiag_; }
  const std::shared_ptr<toolkit::Tab>& Tabs() const { return tab_; }

  // What shows an error (an error box owned by the window unless a test
  // takes the texts).
  void SetErrorSink(std::function<void(const std::string&)> sink) { errorSink_ = std::move(sink); }

 private:
  void Build();

  std::string mainDataFolder_;
  OptionsFolders folders_;
  std::shared_ptr<toolkit::UiApplication> application_;
  std::shared_ptr<toolkit::UiWindow> window_;
  std::shared_ptr<toolkit::TextEditor> txtLogs_;
  std::shared_ptr<toolkit::TextEditor> txtCache_;
  std::shared_ptr<toolkit::PushButton> btnRunDiag_;
  std::shared_ptr<toolkit::RichEditor> report_;
  std::shared_ptr<toolkit::Tab> tab_;
  std::thread diagnostics_;
  std::function<void(const std::string&)> errorSink_;
};

}  // namespace systray
