#include "systray/options.h"

#include <gtk/gtk.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <system_error>

#include "launcher/foundation/json_driver.h"
#include "launcher/process/daemon_pipe.h"
#include "platform/environment.h"
#include "platform/file_system.h"
#include "platform/pipe.h"
#include "platform/private_file.h"
#include "platform/user_dirs.h"
#include "systray/desktop.h"
#include "systray/icon_art.h"
#include "systray/logs_archive.h"
#include "systray/toolkit/box_layout.h"
#include "systray/toolkit/dialogs.h"
#include "systray/toolkit/message_loop.h"
#include "systray/toolkit/tab.h"
#include "systray/toolkit/ui_recorder.h"

namespace systray {

using toolkit::BoxLayout;
using toolkit::HLine;
using toolkit::Label;
using toolkit::PushButton;
using toolkit::RichEditor;
using toolkit::TextEditor;

namespace {

constexpr const char* kErrorCaption = "Error";
constexpr const char* kCannotStartDiagnostics = "Cannot start the diagnostics.";

// Characters of UTF-8 text: the bytes that begin one.
std::size_t CharacterCount(const std::string& text) {
  std::size_t count = 0;
  for (const unsigned char c : text) count += (c & 0xC0) != 0x80 ? 1 : 0;
  return count;
}

// "Writable" on Linux: a file can be made in the folder and removed again
// (opening a folder itself for writing always fails).
bool CanWriteIn(const std::string& folder) {
  static std::atomic<unsigned> counter{0};
  const std::string probe = folder + "/.vqlauncher-write-test-" + std::to_string(::getpid()) + "-" +
                            std::to_string(counter.fetch_add(1));
  if (platform::CreateEmptyFile(probe, 0600)) return false;
  return !platform::RemoveFile(probe);
}

// A label without word wrap and a line beside it: the head of a section.
std::shared_ptr<BoxLayout> SectionHead(const std::string& title) {
  auto row = BoxLayout::Make(BoxLayout::kHorizontal);
  auto label = Label::Make(title);
  label->SetWordWrap(false);
  row->AddWidget(label, 0);
  row->AddSpacing(2);
  row->AddWidget(HLine::Make(), 1);
  return row;
}

// A row holding one item.
std::shared_ptr<BoxLayout> RowOf(const std::shared_ptr<toolkit::Widget>& item) {
  auto row = BoxLayout::Make(BoxLayout::kHorizontal);
  row->AddWidget(item, 0);
  return row;
}

// A section's body: indented by 8 units, the block stretched.
std::shared_ptr<BoxLayout> Indented(const std::shared_ptr<BoxLayout>& block) {
  auto row = BoxLayout::Make(BoxLayout::kHorizontal);
  row->AddSpacing(8);
  row->AddWidget(block, 1);
  return row;
}

// An editor with its "Browse..." button.
std::shared_ptr<BoxLayout> EditorRow(const std::shared_ptr<TextEditor>& editor,
                                     const std::shared_ptr<PushButton>& browse) {
  auto row = BoxLayout::Make(BoxLayout::kHorizontal);
  row->AddWidget(editor, 1);
  row->AddSpacing(4);
  row->AddWidget(browse, 0);
  return row;
}

std::shared_ptr<BoxLayout> Page() {
  auto page = BoxLayout::Make(BoxLayout::kVertical);
  page->SetHorizontalMargin(6);
  page->SetVerticalMargin(6);
  return page;
}

}  // namespace

// --- Folders and the daemon --------------------------------------------------------

OptionsFolders OptionsFoldersOf(const std::string& mainDataFolder) {
  if (mainDataFolder.empty()) return {};
  return {mainDataFolder + "/logs", mainDataFolder + "/defaultDataStore",
          mainDataFolder + "/InternalData/faf_manager.save"};
}

std::string ReadCacheDirectory(const OptionsFolders& folders) {
  if (folders.folderTable.empty()) return {};
  std::string text;
  if (platform::ReadTrustedFile(folders.folderTable, kMaxFolderTableBytes, text)) return folders.defaultDataStore;
  JSON::Driver driver;
  if (!driver.ParseUntrusted(text) || !driver.GetRoot()) return folders.defaultDataStore;
  try {
    JSON::ValuePtr userData;
    JSON::Driver::GetAttribute(driver.GetRoot(), "USER_DATA", userData);
    std::string path;
    JSON::Driver::GetAttribute(userData, "baseString", path);
    return path;
  } catch (const std::runtime_error&) {
    return folders.defaultDataStore;
  }
}

std::string CheckCacheFolder(const std::string& entered, const std::string& defaultDataStore, std::string& path) {
  if (CharacterCount(entered) >= kMaxCachePathCharacters) return kPathTooLong;
  if (!platform::PathExists(entered)) {
    if (entered != defaultDataStore) return kPathMissing;
    std::error_code error;
    std::filesystem::create_directories(entered, error);
    if (error || !platform::PathExists(entered)) return kCannotCreateDefault + defaultDataStore;
  }
  if (!CanWriteIn(entered)) return kPathNotWritable;
  // The daemon resolves a relative path against its own folder: it is sent
  // as the absolute path of the folder tested here.
  std::error_code error;
  std::string absolute = std::filesystem::absolute(entered, error).lexically_normal().string();
  if (error) return kPathMissing;
  while (absolute.size() > 1 && absolute.back() == '/') absolute.pop_back();
  path = absolute;
  return {};
}

std::string SetPathMessage(const std::string& path) {
  auto payload = JSON::MakeObject();
  payload->Set("targetItem", JSON::MakeString("USER_DATA", false));
  payload->Set("path", JSON::MakeString(path, false));
  auto message = JSON::MakeObject();
  message->Set("msgType", JSON::MakeNumber("3"));
  message->Set("payload", payload);
  return message->ToString();
}

std::string SendToDaemon(const std::string& message, int answerDeadlineMs, const platform::StopEvent* abort) {
  platform::PipeConnection pipe;
  if (!DaemonPipe::Connect(pipe, 0)) return kCannotContact;
  if (pipe.Write(message)) return kCannotSave;
  // The answer is a few bytes; anything longer is not the daemon's.
  constexpr std::size_t kMaxAnswerBytes = 4096;
  std::string text;
  DaemonPipe::SetPathAnswer answer = DaemonPipe::SetPathAnswer::kFailed;
  if (pipe.Read(text, kMaxAnswerBytes, answerDeadlineMs, abort) || !DaemonPipe::ReadSetPathAnswer(text, answer)) {
    return kCannotSave;
  }
  switch (answer) {
    case DaemonPipe::SetPathAnswer::kDone:
      return {};
    case DaemonPipe::SetPathAnswer::kRefused:
      return kSaveRefused;
    case DaemonPipe::SetPathAnswer::kNotStored:
      return kSaveNotStored;
    case DaemonPipe::SetPathAnswer::kFailed:
      break;
  }
  return kSaveFailed;
}

std::string OpenFolder(const std::string& folder) {
  if (folder.empty() || !platform::PathExists(folder)) return kLogsFolderMissing;
  OpenWithDesktop(folder);
  return {};
}

// --- The logs archive's name and place ---------------------------------------------

std::string FormatArchiveTimestamp(std::time_t now) {
  std::tm local{};
  localtime_r(&now, &local);
  char text[64];
  const std::size_t length = std::strftime(text, sizeof text, "%Y%m%dT%H%M%S%z", &local);
  return std::string(text, length);
}

std::string ArchiveFileName(std::time_t now) { return "logs-" + FormatArchiveTimestamp(now) + ".tar.gz"; }

std::string ArchiveInitialFolder() {
  const std::string desktop = platform::DesktopFolder();
  if (!desktop.empty() && platform::PathExists(desktop)) return desktop;
  std::string temp;
  if (platform::GetEnvironmentVariable("TMPDIR", temp) && !temp.empty()) return temp;
  return "/tmp";
}

// --- The window ----------------------------------------------------------------------

Options::Options(const std::string& mainDataFolder)
    : mainDataFolder_(mainDataFolder), folders_(OptionsFoldersOf(mainDataFolder)) {
  Build();
}

Options::~Options() {
  // A run still under way is not waited for: it holds what it touches, and
  // the window is closed by now (Run has returned), so its calls into it
  // fail at once and nothing it holds has a GTK side left.
  if (diagnostics_.joinable()) diagnostics_.detach();
}

void Options::Build() {
  application_ = toolkit::UiApplication::Make();
  window_ = toolkit::UiWindow::Make(application_, kOptionsTitle, kOptionsClass);
  if (const CairoSurface icon = DrawIconPicture(kIconPictureSize)) {
    if (GdkPixbuf* pixbuf = gdk_pixbuf_get_from_surface(icon.get(), 0, 0, kIconPictureSize, kIconPictureSize)) {
      window_->SetIcon(pixbuf);
      g_object_unref(pixbuf);
    }
  }

  // The "Options" page.
  txtLogs_ = TextEditor::Make(folders_.logs, "txtLogs");
  txtLogs_->SetReadOnly(true);
  auto btnGetLogs = PushButton::Make("Browse...", "btnGetLogs");
  auto btnCreateLogs = PushButton::Make("Create logs archive", "btnCreateLogs");
  std::string cache = ReadCacheDirectory();
  if (cache.empty()) cache = GetDefaultDataStorePath();
  txtCache_ = TextEditor::Make(cache, "txtCache");
  auto btnBrowseCache = PushButton::Make("Browse...", "btnBrowseCache");
  auto btnDefault = PushButton::Make("Restore to Default", "btnDefault");
  auto btnSave = PushButton::Make("Save", "btnSave");
  auto btnCloseTab1 = PushButton::Make("Close", "btnCloseTab1");

  auto options = Page();
  options->AddWidget(SectionHead("Logs"), 0);
  options->AddSpacing(3);
  auto logs = BoxLayout::Make(BoxLayout::kVertical);
  logs->AddWidget(Label::Make("Access the Vantorix Launcher Logs directory:"), 0);
  logs->AddSpacing(3);
  logs->AddWidget(EditorRow(txtLogs_, btnGetLogs), 0);
  logs->AddSpacing(3);
  logs->AddWidget(Label::Make("Create an archive of installations and Launcher logs, for support usage:"), 0);
  logs->AddSpacing(3);
  logs->AddWidget(RowOf(btnCreateLogs), 0);
  options->AddWidget(Indented(logs), 0);
  options->AddSpacing(7);
  options->AddWidget(SectionHead("Cache"), 0);
  options->AddSpacing(3);
  auto cacheBlock = BoxLayout::Make(BoxLayout::kVertical);
  cacheBlock->AddWidget(Label::Make("Set the location of your local cache directory\nThis setting is ignored if set at "
                                    "platform level by your administrator"),
                        0);
  cacheBlock->AddSpacing(3);
  cacheBlock->AddWidget(EditorRow(txtCache_, btnBrowseCache), 0);
  cacheBlock->AddSpacing(4);
  cacheBlock->AddWidget(RowOf(btnDefault), 0);
  options->AddWidget(Indented(cacheBlock), 0);
  options->AddStretch();
  auto buttons = BoxLayout::Make(BoxLayout::kHorizontal);
  buttons->AddStretch();
  buttons->AddWidget(btnSave, 0);
  buttons->AddSpacing(4);
  buttons->AddWidget(btnCloseTab1, 0);
  options->AddWidget(buttons, 0);

  // The "Diagnostics" page.
  report_ = RichEditor::Make("", 8);
  report_->SetReadOnly(true);
  btnRunDiag_ = PushButton::Make("Run diagnostics", "btnRunDiag");
  auto btnCloseTab2 = PushButton::Make("Close", "btnCloseTab2");
  auto diagnostics = Page();
  diagnostics->AddWidget(report_, 1);
  diagnostics->AddSpacing(4);
  auto diagnosticsButtons = BoxLayout::Make(BoxLayout::kHorizontal);
  diagnosticsButtons->AddWidget(btnRunDiag_, 0);
  diagnosticsButtons->AddStretch();
  diagnosticsButtons->AddWidget(btnCloseTab2, 0);
  diagnostics->AddWidget(diagnosticsButtons, 0);

  tab_ = toolkit::Tab::Make("tabMain");
  tab_->AddTab("Options", options);
  tab_->AddTab("Diagnostics", diagnostics);
  auto root = BoxLayout::Make(BoxLayout::kVertical);
  root->SetHorizontalMargin(1);
  root->SetVerticalMargin(1);
  root->AddWidget(tab_, 1);

  // The buttons' actions run on the loop's thread; they reach the window
  // through a weak reference, so a click queued while it closes finds none.
  const std::weak_ptr<toolkit::UiWindow> window = window_;
  // Closing keeps the window's result: 0, unless the daemon refused a Save.
  const auto close = [window] {
    if (const auto open = window.lock()) open->Close(open->Result());
  };
  btnGetLogs->SetOnClick([this] { OpenLogsFolder(txtLogs_->GetText()); });
  btnCreateLogs->SetOnClick([this] { CreateLogsArchive(); });
  btnBrowseCache->SetOnClick([this] {
    std::string folder;
    if (toolkit::FileDialogs(window_).ShowOpenFolderDialog(folder, true, txtCache_->GetText())) {
      txtCache_->SetText(folder);
    }
  });
  btnDefault->SetOnClick([this] { txtCache_->SetText(GetDefaultDataStorePath()); });
  btnSave->SetOnClick([this, close] {
    if (Save()) close();
  });
  btnCloseTab1->SetOnClick(close);
  btnCloseTab2->SetOnClick(close);
  btnRunDiag_->SetOnClick([this] { RunDiagnostics(); });

  window_->SetResizable(true);
  window_->SetRoot(root);
  window_->SetSize(kOptionsWidth, kOptionsHeight);
  window_->CenterOnScreen();
  window_->Show();
}

int Options::Run() { return toolkit::RunMessageLoop(); }

bool Options::Save() {
  std::string path;
  std::string error = CheckCacheFolder(txtCache_->GetText(), GetDefaultDataStorePath(), path);
  if (error.empty()) {
    platform::StopEvent abort;
    const std::string message = SetPathMessage(path);
    // A window closed meanwhile: the program is ending, the answer is not
    // awaited (the daemon acts on the message or not, as without a window).
    const bool open = WorkWhileOpen([&] { error = SendToDaemon(message, kSetPathAnswerDeadlineMs, &abort); },
                                    [&] { abort.Signal(); });
    if (!open) return false;
  }
  if (error.empty()) {
    window_->SetResult(0);
    return true;
  }
  if (error == kSaveRefused) window_->SetResult(kOptionsSaveRefusedResult);
  ShowError(error);
  return false;
}

void Options::OpenLogsFolder(const std::string& folder) {
  const std::string error = OpenFolder(folder);
  if (!error.empty()) ShowError(error);
}

void Options::CreateLogsArchive() {
  const std::string folder = ArchiveInitialFolder();
  std::string path;
  if (!toolkit::FileDialogs(window_).ShowSaveFileDialog(path, folder, ArchiveFileName(std::time(nullptr)))) return;
  WriteLogsArchive(path);
}

bool Options::WorkWhileOpen(const std::function<void()>& work, const std::function<void()>& cancel) {
  GtkWidget* native = window_->NativeWindow();
  if (native) gtk_widget_set_sensitive(native, FALSE);
  std::atomic<bool> done{false};
  std::thread worker([&] {
    work();
    done.store(true);
    g_main_context_wakeup(nullptr);
  });
  // The window closed meanwhile (its close button, the end of the session,
  // SIGTERM, the daemon's WM_CLOSE): the program is ending, so the work
  // stops at once.
  while (!done.load() && window_->NativeWindow()) g_main_context_iteration(nullptr, TRUE);
  if (!done.load()) cancel();
  worker.join();
  if (!window_->NativeWindow()) return false;
  gtk_widget_set_sensitive(window_->NativeWindow(), TRUE);
  return true;
}

void Options::WriteLogsArchive(const std::string& path) {
  LogsArchive archive(mainDataFolder_);
  // A window gone meanwhile (closed by the window manager) cancelled the
  // archive, which leaves no partial file: the user asked for that.
  const bool open = WorkWhileOpen(
      [&] {
        archive.Open(path);
        archive.Collect();
        archive.Close();
      },
      [&] { archive.Cancel(); });
  if (!open) return;
  if (!archive.Failure().empty()) ShowError(kArchiveNotWritten + archive.Failure());
}

void Options::RunDiagnostics() {
  btnRunDiag_->SetEnabled(false);
  report_->SetText("");
  if (diagnostics_.joinable()) diagnostics_.join();
  try {
    diagnostics_ = std::thread(DiagnosticsThreadMain, DiagnosticsView{window_, report_, btnRunDiag_, mainDataFolder_});
  } catch (const std::system_error&) {
    btnRunDiag_->SetEnabled(true);
    ShowError(kCannotStartDiagnostics);
  }
}

void Options::ShowError(const std::string& text) {
  if (errorSink_) {
    errorSink_(text);
    return;
  }
  toolkit::ShowMessageBox(text, kErrorCaption, window_, toolkit::kMessageBoxIconError);
}

}  // namespace systray
