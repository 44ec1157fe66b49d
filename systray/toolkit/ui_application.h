// The application object of the toolkit's windows, made once per window
// tree and shared by its windows. Making it brings GTK up on the X11 display
// (a program without a display gets windows that act on nothing) and applies
// the console switch: only the exact text "console" in the environment
// variable brvexoutput makes the standard streams unbuffered, so that the
// toolkit's console messages appear at once and in order with other output.
// There is no console to allocate on Linux; the streams are the terminal.
#pragma once

#include <memory>
#include <string_view>

namespace toolkit {

class UiApplication {
 public:
  static std::shared_ptr<UiApplication> Make();

  bool HasDisplay() const { return hasDisplay_; }
  bool ConsoleOn() const { return consoleOn_; }

 private:
  UiApplication() = default;
  bool hasDisplay_ = false;
  bool consoleOn_ = false;
};

// The switch's rule: the value is exactly "console", letter case included.
bool IsConsoleSwitch(std::string_view value);

}  // namespace toolkit
