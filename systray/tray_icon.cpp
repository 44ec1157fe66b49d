#include "systray/tray_icon.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>

#include <cstdio>
#include <vector>

#include "platform/module.h"
#include "platform/process.h"
#include "systray/desktop.h"
#include "systray/icon_art.h"
#include "systray/platform_page.h"

namespace systray {

const TrayMenuEntry kTrayMenu[6] = {
    {IDM_TRAY_OPEN, "Open Vantorix"}, {0, nullptr}, {IDM_TRAY_OPTIONS, "Options"},
    {0, nullptr},                     {IDM_TRAY_ABOUT, "About"}, {IDM_TRAY_COPY_PORT, "Copy Port Number"},
};

namespace {

constexpr const char* kIndicatorId = "Lumivane";

struct GObjectDeleter {
  void operator()(void* object) const {
    if (object != nullptr) g_object_unref(object);
  }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectDeleter>;

// What a menu item's "activate" needs: where to post and which command.
struct MenuCommand {
  ITrayHost* owner;
  std::uint32_t command;
};

void OnMenuItem(GtkMenuItem*, gpointer data) {
  const auto* item = static_cast<const MenuCommand*>(data);
  item->owner->Post(kWmCommand, item->command, 0);
}

void RunLater(std::function<void()> work) {
  auto* task = new std::function<void()>(std::move(work));
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      task, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Appends `folder` to the default icon theme's search path unless it is
// there already.
void AddToIconThemePath(const std::string& folder) {
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  if (theme == nullptr || folder.empty()) return;
  gchar** path = nullptr;
  gint count = 0;
  gtk_icon_theme_get_search_path(theme, &path, &count);
  bool found = false;
  for (gint i = 0; i < count && !found; ++i) found = folder == path[i];
  g_strfreev(path);
  if (!found) gtk_icon_theme_append_search_path(theme, folder.c_str());
}

}  // namespace

struct TrayIcon::Gtk {
  std::vector<std::unique_ptr<MenuCommand>> commands;
  GtkWidget* menu = nullptr;        // owned through menuRef
  GObjectPtr<GtkWidget> menuRef;    // the menu outlives the indicators made with it
  GObjectPtr<AppIndicator> indicator;
  GObjectPtr<NotifyNotification> balloon;
  GObjectPtr<GDBusConnection> sessionBus;
  gulong connectionHandler = 0;
};

// --- The Options window gate --------------------------------------------------

int OptionsOpener::Open(bool wait) {
  if (busy_.load()) return 1;
  if (!runner_) {
    std::fprintf(stderr, "Lumivane: the Options window is not available\n");
    return 1;
  }
  busy_.store(true);
  if (wait) {
    const int result = runner_();
    busy_.store(false);
    return result;
  }
  later_([this] {
    runner_();
    busy_.store(false);
  });
  return 1;
}

void OptionsOpener::Close() {
  if (busy_.load() && closer_) closer_();
}

bool OpenDebounce::Accept(Clock::time_point now) {
  if (now - last_ < std::chrono::seconds(1)) return false;
  last_ = now;
  return true;
}

// --- The icon -------------------------------------------------------------------

std::string ProgramFolder() {
  std::string path;
  if (platform::ExecutablePath(path)) return {};
  return path.substr(0, path.rfind('/'));
}

TrayIcon::TrayIcon(ITrayHost& owner, std::string iconFolder, std::string programFolder, OptionsWindowRunner options,
                   OptionsWindowCloser closeOptions)
    : owner_(owner),
      iconFolder_(std::move(iconFolder)),
      programFolder_(std::move(programFolder)),
      debounce_(OpenDebounce::Clock::now()),
      options_(std::move(options), &RunLater, std::move(closeOptions)),
      gtk_(std::make_unique<Gtk>()) {
  // The session bus is connected before the indicator asks for it: the
  // indicator and its menu server get the bus each on their own, and when
  // the first connection was still being made one of them was at times left
  // without it, and the item never registered.
  GError* busError = nullptr;
  gtk_->sessionBus.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &busError));
  if (!gtk_->sessionBus) {
    std::fprintf(stderr, "Lumivane: the session bus could not be reached: %s\n", busError ? busError->message : "?");
    g_clear_error(&busError);
  }
  gtk_->menu = gtk_menu_new();
  gtk_->menuRef.reset(GTK_WIDGET(g_object_ref_sink(gtk_->menu)));
  for (const TrayMenuEntry& entry : kTrayMenu) {
    GtkWidget* item = entry.command == 0 ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(entry.text);
    if (entry.command != 0) {
      gtk_->commands.push_back(std::make_unique<MenuCommand>(MenuCommand{&owner_, entry.command}));
      g_signal_connect(item, "activate", G_CALLBACK(&OnMenuItem), gtk_->commands.back().get());
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(gtk_->menu), item);
  }
  gtk_widget_show_all(gtk_->menu);
  AddOrModifyIcon(true);
}

TrayIcon::~TrayIcon() { RemoveTrayIcon(); }

void TrayIcon::AddOrModifyIcon(bool add) {
  if (!gtk_->indicator) {
    if (!add) return;
    // The icon folder is put on the process's icon theme path before the
    // indicator exists. Without a notification-area watcher the indicator
    // falls back to a status icon and looks its folder up in that path with a
    // loop that reads past the end of the list unless it finds the folder
    // there, which crashed the tray.
    AddToIconThemePath(iconFolder_);
    gtk_->indicator.reset(app_indicator_new_with_path(kIndicatorId, kIconName,
                                                      APP_INDICATOR_CATEGORY_APPLICATION_STATUS, iconFolder_.c_str()));
    app_indicator_set_title(gtk_->indicator.get(), kTrayTitle);
    app_indicator_set_menu(gtk_->indicator.get(), GTK_MENU(gtk_->menu));
    // The first item, "Open Vantorix", is the default one: a middle click
    // chooses it.
    GList* items = gtk_container_get_children(GTK_CONTAINER(gtk_->menu));
    app_indicator_set_secondary_activate_target(gtk_->indicator.get(), GTK_WIDGET(items->data));
    g_list_free(items);
    // The desktop's watcher came back (the shell restarted): the icon is
    // added again, as on "TaskbarCreated". The library registers the item
    // again by itself; making it active again is what the tray adds.
    gtk_->connectionHandler = g_signal_connect(
        gtk_->indicator.get(), APP_INDICATOR_SIGNAL_CONNECTION_CHANGED,
        G_CALLBACK(+[](AppIndicator* indicator, gboolean connected, gpointer) {
          if (connected) app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
        }),
        nullptr);
  }
  app_indicator_set_status(gtk_->indicator.get(), APP_INDICATOR_STATUS_ACTIVE);
}

void TrayIcon::RemoveTrayIcon() {
  if (!gtk_->indicator) return;
  app_indicator_set_status(gtk_->indicator.get(), APP_INDICATOR_STATUS_PASSIVE);
  // Dropping the indicator takes its item off the bus.
  gtk_->indicator.reset();
}

std::string TrayIcon::BuildAboutText(const LauncherState& state) {
  if (state.version.empty()) return "Service is currently inactive";
  std::string text = "Version " + state.version;
  if (state.httpPort > 0) text += "\nRunning on HTTP port " + std::to_string(state.httpPort);
  if (state.httpsPort > 0) text += "\nRunning on HTTPS port " + std::to_string(state.httpsPort);
  return text;
}

std::string TrayIcon::PortText(const LauncherState& state) {
  if (state.httpPort > 0) return std::to_string(state.httpPort);
  if (state.httpsPort > 0) return std::to_string(state.httpsPort);
  return "NotRunning";
}

void TrayIcon::ShowBalloon(const std::string& text) {
  // The whole text is shown, however long: a notification has no 255
  // character limit.
  const std::string body = text.empty() ? BuildAboutText(ReadLauncherState()) : text;
  // Notification servers read the body as markup.
  gchar* escaped = g_markup_escape_text(body.c_str(), -1);
  if (!notify_is_initted()) notify_init(kIndicatorId);
  if (!gtk_->balloon) {
    gtk_->balloon.reset(notify_notification_new(kTrayTitle, escaped, nullptr));
    if (const CairoSurface icon = DrawIconPicture(kIconPictureSize)) {
      GdkPixbuf* image = gdk_pixbuf_get_from_surface(icon.get(), 0, 0, kIconPictureSize, kIconPictureSize);
      if (image != nullptr) {
        notify_notification_set_image_from_pixbuf(gtk_->balloon.get(), image);
        g_object_unref(image);
      }
    }
  } else {
    // The same notification again: the new balloon replaces the previous one.
    notify_notification_update(gtk_->balloon.get(), kTrayTitle, escaped, nullptr);
  }
  g_free(escaped);
  GError* error = nullptr;
  if (!notify_notification_show(gtk_->balloon.get(), &error)) {
    std::fprintf(stderr, "Lumivane: the balloon could not be shown: %s\n", error ? error->message : "?");
    g_clear_error(&error);
  }
}

// The desktop shows the icon's menu itself when the icon is clicked; the
// window is never asked to.
void TrayIcon::ShowContextMenu() {}

void TrayIcon::CopyPortNumber() {
  const std::string text = PortText(ReadLauncherState());
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  gtk_clipboard_set_text(clipboard, text.c_str(), static_cast<gint>(text.size()));
  // The text stays on the clipboard after the tray ends when a clipboard
  // manager runs.
  gtk_clipboard_set_can_store(clipboard, nullptr, 0);
  gtk_clipboard_store(clipboard);
}

void TrayIcon::OpenPlatform() {
  if (!debounce_.Accept(OpenDebounce::Clock::now())) return;
  const std::string url = ReadPlatformUrl(programFolder_);
  if (url.empty() || !IsOpenableUrl(url)) return;
  OpenWithDesktop(url);
}

int TrayIcon::OpenOptions(bool wait) { return options_.Open(wait); }

void TrayIcon::CloseOptions() { options_.Close(); }

}  // namespace systray
