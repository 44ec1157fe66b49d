// TessmirePrompt: shows one message box on the user's desktop and prints the
// answer. The helper starts it for each question (platform/message_box.h
// states the protocol), so the toolkit runs here, on this program's main
// thread, and never inside the helper.
//
// Exit codes: 0 with the answer printed; 1 when the request is unusable;
// 2 when no display can be opened; 3 when the asker went away first.
#include <glib-unix.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "backbone/tessmire_prompt_icon.h"
#include "launcher/foundation/json_driver.h"
#include "platform/message_box.h"

// The toolkit and the font and X libraries keep caches for the life of the
// process and do not free them at exit. Those are not leaks of this program,
// and in a sanitized build they must not turn an answered question into a
// failed exit, which the helper would take for no answer.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libgtk-3.so\nleak:libgdk-3.so\nleak:libglib-2.0.so\nleak:libgobject-2.0.so\n"
         "leak:libgio-2.0.so\nleak:libfontconfig.so\nleak:libpango\nleak:libcairo.so\n"
         "leak:libatk\nleak:libX11.so\nleak:libxkbcommon.so\nleak:libepoxy.so\n";
}

namespace {

constexpr std::size_t kMaxRequestBytes = 64 * 1024;
constexpr int kTrustPromptIcon = 101;

std::string TextMember(const JSON::ValuePtr& object, const char* name) {
  const JSON::ValuePtr member = object->GetMember(name);
  return member ? member->GetString() : std::string();
}

int NumberMember(const JSON::ValuePtr& object, const char* name) {
  const JSON::ValuePtr member = object->GetMember(name);
  return member && member->IsNumber() ? member->GetInt() : 0;
}

bool ReadRequest(platform::MessageBoxRequest& request) {
  std::string text;
  char buffer[4096];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, stdin)) > 0) {
    if (text.size() + got > kMaxRequestBytes) return false;
    text.append(buffer, got);
  }
  JSON::Driver driver;
  if (!driver.ParseUntrusted(text) || !driver.GetRoot() || !driver.GetRoot()->IsObject()) return false;
  const JSON::ValuePtr root = driver.GetRoot();
  const JSON::ValuePtr buttons = root->GetMember("buttons");
  if (!buttons || !buttons->IsArray()) return false;
  request.caption = TextMember(root, "caption");
  request.text = TextMember(root, "text");
  for (const JSON::ValuePtr& button : buttons->GetArrayValues()) {
    if (!button || !button->IsObject()) return false;
    request.buttons.push_back({TextMember(button, "label"), NumberMember(button, "answer")});
  }
  if (request.buttons.empty() || request.buttons.size() > platform::kMaxMessageBoxButtons) return false;
  request.defaultAnswer = NumberMember(root, "defaultAnswer");
  request.cancelAnswer = NumberMember(root, "cancelAnswer");
  request.icon = NumberMember(root, "icon");
  return true;
}

// The asker has gone (the read end of the answer's pipe is closed): nobody
// waits for this question any more, so its window goes.
gboolean AskerGone(gint /*fd*/, GIOCondition /*condition*/, gpointer /*data*/) {
  std::_Exit(3);
  return G_SOURCE_REMOVE;
}

GdkPixbuf* LoadIcon(int icon) {
  if (icon != kTrustPromptIcon) return nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (loader == nullptr) return nullptr;
  GdkPixbuf* picture = nullptr;
  if (gdk_pixbuf_loader_write(loader, kPromptIcon101, sizeof kPromptIcon101, nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    picture = gdk_pixbuf_loader_get_pixbuf(loader);
    if (picture != nullptr) g_object_ref(picture);
  }
  g_object_unref(loader);
  return picture;
}

}  // namespace

int main(int argc, char** argv) {
  platform::MessageBoxRequest request;
  bool usable = false;
  try {
    usable = ReadRequest(request);
  } catch (const std::exception&) {
    usable = false;  // a number out of range
  }
  if (!usable) {
    std::fprintf(stderr, "TessmirePrompt: unusable request\n");
    return 1;
  }
  // X11 where a display is named, so the window is one the desktop's window
  // manager (and xdotool) sees as an ordinary top-level window.
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "TessmirePrompt: no display\n");
    return 2;
  }
  // The text is outside input in part: it is shown as plain text, never as
  // markup.
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE,
                                             "%s", request.text.c_str());
  GtkWindow* window = GTK_WINDOW(dialog);
  gtk_window_set_title(window, request.caption.c_str());
  for (const platform::MessageBoxButton& button : request.buttons) {
    gtk_dialog_add_button(GTK_DIALOG(dialog), button.label.c_str(), button.answer);
  }
  // The box appears unbidden: Enter typed for another window presses the
  // default button, which is the safe one the caller names.
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), request.defaultAnswer);
  if (GtkWidget* safe = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), request.defaultAnswer)) {
    gtk_widget_grab_focus(safe);
  }
  if (GdkPixbuf* icon = LoadIcon(request.icon)) {
    gtk_window_set_icon(window, icon);
    g_object_unref(icon);
  }
  gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  gtk_window_set_keep_above(window, TRUE);
  gtk_window_set_urgency_hint(window, TRUE);
  gtk_window_present(window);
  g_unix_fd_add(1, static_cast<GIOCondition>(G_IO_ERR | G_IO_HUP), AskerGone, nullptr);

  const int response = gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  int answer = request.cancelAnswer;
  for (const platform::MessageBoxButton& button : request.buttons) {
    if (response == button.answer) answer = button.answer;
  }
  std::printf("%d\n", answer);
  std::fflush(stdout);
  return 0;
}
