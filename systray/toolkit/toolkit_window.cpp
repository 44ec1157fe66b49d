/*
 * Hands out command ids and routes notifications by them. An id is a position in the table plus
 * 1024, so entries are emptied but not removed; removing one would shift the later ids to the
 * wrong listeners.
 */
#include "systray/toolkit/toolkit_window.h"

namespace toolkit {

int ToolkitWindow::AllocateCommandId(std::shared_ptr<CommandListener> listener) {
  commands_.push_back(std::move(listener));
  // The size already counts the new entry: the first listener gives 1 + 1024 - 1 = 1024.
  return static_cast<int>(commands_.size()) + kFirstCommandId - 1;
}

void ToolkitWindow::ReleaseCommandId(int id) {
  if (id >= kFirstCommandId && static_cast<std::size_t>(id - kFirstCommandId) < commands_.size()) {
    commands_[static_cast<std::size_t>(id - kFirstCommandId)].reset();
  }
}

bool ToolkitWindow::RouteCommand(int id, int code) {
  if (id < kFirstCommandId || static_cast<std::size_t>(id - kFirstCommandId) >= commands_.size()) {
    return false;
  }
  // Held for the call: the listener may release its own id meanwhile.
  const std::shared_ptr<CommandListener> listener = commands_[static_cast<std::size_t>(id - kFirstCommandId)];
  if (!listener) {
    return false;
  }
  listener->OnCommand(code);
  return true;
}

}  // namespace toolkit
