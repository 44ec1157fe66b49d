#include "systray/toolkit/message_loop.h"

#include <glib.h>

#include "systray/toolkit/ui_window.h"

namespace toolkit {
namespace {

// GTK thread only.
struct QuitState {
  bool posted = false;
  int result = 0;
  GMainLoop* running = nullptr;
};

QuitState& Quit() {
  static QuitState state;
  return state;
}

}  // namespace

void PostQuitMessage(int result) {
  QuitState& state = Quit();
  state.posted = true;
  state.result = result;
  if (state.running) {
    g_main_loop_quit(state.running);
  }
}

int RunMessageLoop() {
  QuitState& state = Quit();
  if (!state.posted) {
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    GMainLoop* outer = state.running;
    state.running = loop;
    g_main_loop_run(loop);
    state.running = outer;
    g_main_loop_unref(loop);
  }
  state.posted = false;
  // Nobody runs the windows' calls any more: calls from other threads fail
  // at once from now on instead of waiting for a loop that is over.
  UiWindow::CloseAllCallGates();
  return state.result;
}

}  // namespace toolkit
