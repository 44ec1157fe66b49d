#include "systray/toolkit/dialogs.h"

#include <gtk/gtk.h>

#include "systray/toolkit/ui_recorder.h"
#include "systray/toolkit/ui_window.h"

namespace toolkit {
namespace {

GtkWindow* OwnerOf(const std::shared_ptr<UiWindow>& window) {
  return window && window->NativeWindow() ? GTK_WINDOW(window->NativeWindow()) : nullptr;
}

bool CanShow(const std::shared_ptr<UiWindow>& window) {
  if (UiRecorder::IsReplaying()) {
    return false;
  }
  // Without a window there is still a display when GTK is up.
  return window ? window->Application() && window->Application()->HasDisplay() : gdk_display_get_default() != nullptr;
}

GtkMessageType MessageTypeOf(unsigned type) {
  switch (type & 0xF0) {
    case kMessageBoxIconError:
      return GTK_MESSAGE_ERROR;
    case kMessageBoxIconQuestion:
      return GTK_MESSAGE_QUESTION;
    case kMessageBoxIconWarning:
      return GTK_MESSAGE_WARNING;
    case kMessageBoxIconInformation:
      return GTK_MESSAGE_INFO;
    default:
      return GTK_MESSAGE_OTHER;
  }
}

void HideChooser(GtkWidget*, gpointer chooser) { gtk_native_dialog_hide(GTK_NATIVE_DIALOG(chooser)); }

// Runs the chooser; the chosen file's path on acceptance. When the owner
// window goes meanwhile (the program is ending) the chooser goes too, as
// cancelled: it is not destroyed with its parent by itself, and its loop
// would keep the program's end waiting for the user.
bool RunChooser(GtkFileChooserNative* chooser, GtkWindow* owner, std::string& path) {
  bool chosen = false;
  const gulong ownerGone =
      owner != nullptr ? g_signal_connect(owner, "destroy", G_CALLBACK(&HideChooser), chooser) : 0;
  const int response = gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser));
  if (ownerGone != 0 && g_signal_handler_is_connected(owner, ownerGone)) g_signal_handler_disconnect(owner, ownerGone);
  if (response == GTK_RESPONSE_ACCEPT) {
    if (gchar* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser))) {
      path = file;
      g_free(file);
      chosen = true;
    }
  }
  g_object_unref(chooser);
  return chosen;
}

void PresetFolder(GtkFileChooserNative* chooser, const std::string& folder) {
  // A folder that is not there is simply not preset.
  if (!folder.empty() && g_file_test(folder.c_str(), G_FILE_TEST_IS_DIR)) {
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), folder.c_str());
  }
}

}  // namespace

int ShowMessageBox(const std::string& text, const std::string& caption, const std::shared_ptr<UiWindow>& window,
                   unsigned type) {
  if (!CanShow(window)) {
    return 0;
  }
  GtkWidget* box = gtk_message_dialog_new(OwnerOf(window), GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                          MessageTypeOf(type), GTK_BUTTONS_OK, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(box), caption.c_str());
  // The box goes with its owner (the window closed under it as the program
  // ends) and is freed then unless it is held here till it is done with.
  g_object_ref(box);
  gtk_dialog_run(GTK_DIALOG(box));
  gtk_widget_destroy(box);
  g_object_unref(box);
  return kMessageBoxOk;
}

bool FileDialogs::ShowSaveFileDialog(std::string& path, const std::string& folder, const std::string& fileName) {
  if (!CanShow(owner_)) {
    return false;
  }
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new(nullptr, OwnerOf(owner_), GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
  PresetFolder(chooser, folder);
  if (!fileName.empty()) {
    gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), fileName.c_str());
  }
  return RunChooser(chooser, OwnerOf(owner_), path);
}

bool FileDialogs::ShowOpenFolderDialog(std::string& path, bool pickFolders, const std::string& defaultFolder) {
  if (!CanShow(owner_)) {
    return false;
  }
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      nullptr, OwnerOf(owner_), pickFolders ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
      nullptr, nullptr);
  PresetFolder(chooser, defaultFolder);
  return RunChooser(chooser, OwnerOf(owner_), path);
}

}  // namespace toolkit
