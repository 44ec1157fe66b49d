#include "systray/toolkit/ui_application.h"

#include <gtk/gtk.h>

#include <cstdio>
#include <string>

#include "platform/environment.h"

namespace toolkit {

bool IsConsoleSwitch(std::string_view value) { return value == "console"; }

std::shared_ptr<UiApplication> UiApplication::Make() {
  std::shared_ptr<UiApplication> application(new UiApplication());
  std::string value;
  platform::GetEnvironmentVariable("brvexoutput", value);
  if (IsConsoleSwitch(value)) {
    // The C++ streams stay synchronised with these (the library's default),
    // so std::cout and printf reach the terminal in the order written.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    std::setvbuf(stdin, nullptr, _IONBF, 0);
    std::setvbuf(stderr, nullptr, _IONBF, 0);
    application->consoleOn_ = true;
  }
  // The tray's windows live on X11, as its other windows do. A second call
  // after GTK is up only reports that it is.
  gdk_set_allowed_backends("x11");
  application->hasDisplay_ = gtk_init_check(nullptr, nullptr) != FALSE;
  return application;
}

}  // namespace toolkit
