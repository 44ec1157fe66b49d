// Fakes of the tray's icon and spinner window that write down every call.
#pragma once

#include <string>
#include <vector>

#include "systray/tray_window.h"

namespace systray::testing {

// Records the calls made on the icon and the spinner as short strings, in call order, so that a
// test can compare a whole sequence at once. Each fake keeps its own list, so the order between an
// icon call and a spinner call is not kept.
class FakeTrayIcon : public ITrayIcon {
 public:
  void AddOrModifyIcon(bool add) override { calls.push_back(add ? "add" : "modify"); }
  void RemoveTrayIcon() override { calls.push_back("remove"); }
  void ShowBalloon(const std::string& text) override { calls.push_back("balloon:" + text); }
  void ShowContextMenu() override { calls.push_back("menu"); }
  void CopyPortNumber() override { calls.push_back("copy"); }
  void OpenPlatform() override { calls.push_back("open"); }
  // Returns at once even with `wait`: no Options loop turns inside the call.
  int OpenOptions(bool wait) override {
    calls.push_back(wait ? "options:wait" : "options");
    return optionsResult;
  }
  void CloseOptions() override { calls.push_back("close-options"); }

  std::vector<std::string> calls;
  int optionsResult = 1;
};

class FakeSpinnerWindow : public ISpinnerWindow {
 public:
  void Show() override { calls.push_back("show"); }
  void Hide() override { calls.push_back("hide"); }
  void DrawProgress(int value) override { calls.push_back("progress:" + std::to_string(value)); }
  void DrawAnimationFrame(int index) override {
    calls.push_back("frame:" + std::to_string(index));
    // Kept as a number too, so tests can index frames without parsing strings.
    frames.push_back(index);
  }

  std::vector<std::string> calls;
  std::vector<int> frames;
};

}  // namespace systray::testing
