/*
 * Feeds the window procedure from one queue: Post appends a message and arms an idle source, which
 * removes itself once the queue is empty. Timer ticks and admitted outside records also go through
 * Post, while Send skips the queue. Nothing is locked, so calls belong on the thread that runs the
 * default main context. DestroyWindow silences the procedure but does not end Run; PostQuit does.
 */
#include "systray/tray_message_loop.h"

#include <glib-unix.h>
#include <glib.h>

namespace systray {

TrayMessageLoop::TrayMessageLoop() = default;

// The sources hold a bare pointer to this object, so they must go before it does. An id of 0 means
// no source.
TrayMessageLoop::~TrayMessageLoop() {
  if (dispatchSource_ != 0) g_source_remove(dispatchSource_);
  for (const auto& [id, source] : timers_) g_source_remove(source);
  if (receiverSource_ != 0) g_source_remove(receiverSource_);
}

// The receiver is borrowed and must stay alive while the loop can still dispatch its descriptor.
void TrayMessageLoop::ListenTo(platform::WindowMessageReceiver& receiver) {
  receiver_ = &receiver;
  receiverSource_ = g_unix_fd_add(receiver.Descriptor(), G_IO_IN,
                                  reinterpret_cast<GUnixFDSourceFunc>(&TrayMessageLoop::OnReceiverReadable), this);
}

int TrayMessageLoop::OnReceiverReadable(int, unsigned, void* self) {
  auto* loop = static_cast<TrayMessageLoop*>(self);
  platform::WindowMessage record;
  // Everything queued now, then back to the loop.
  while (!loop->receiver_->Receive(record, nullptr, 0)) {
    if (IsAcceptedFromOutside(record.message)) {
      loop->Post(record.message, record.wParam, record.lParam);
    } else {
      ++loop->droppedFromOutside_;
    }
  }
  return G_SOURCE_CONTINUE;
}

std::int64_t TrayMessageLoop::Send(std::uint32_t message, std::uint64_t wParam, std::int64_t lParam) {
  // A queued message that is dispatched in either state is consumed without effect.
  if (destroyed_ || !procedure_) return 0;
  return procedure_(message, wParam, lParam);
}

void TrayMessageLoop::Post(std::uint32_t message, std::uint64_t wParam, std::int64_t lParam) {
  queue_.push_back({message, wParam, lParam});
  ScheduleDispatch();
}

void TrayMessageLoop::ScheduleDispatch() {
  // A nonzero id means a dispatch is already armed, so a burst of posts shares one source.
  if (dispatchSource_ == 0) dispatchSource_ = g_idle_add_full(G_PRIORITY_DEFAULT, &TrayMessageLoop::OnDispatch, this, nullptr);
}

int TrayMessageLoop::OnDispatch(void* self) {
  auto* loop = static_cast<TrayMessageLoop*>(self);
  // One message per turn, so GTK's drawing and input interleave as they do
  // between a Windows queue's messages.
  if (!loop->queue_.empty()) {
    // Copied and removed before the call, because the handler may post more or destroy the window,
    // which clears the queue.
    const platform::WindowMessage next = loop->queue_.front();
    loop->queue_.pop_front();
    loop->Send(next.message, next.wParam, next.lParam);
  }
  // Checked after the handler ran: a message it posted found the id still nonzero and armed
  // nothing, so this source has to stay.
  if (!loop->queue_.empty()) return G_SOURCE_CONTINUE;
  // Reset so that the next Post arms a new source and the destructor does not remove one that is
  // gone.
  loop->dispatchSource_ = 0;
  return G_SOURCE_REMOVE;
}

void TrayMessageLoop::SetTimer(std::uint32_t id, unsigned periodMs) {
  KillTimer(id);
  // Owned by the GLib source, whose destroy callback deletes it when the timer is removed.
  auto* entry = new TimerEntry{this, id};
  timers_[id] = g_timeout_add_full(G_PRIORITY_DEFAULT, periodMs, &TrayMessageLoop::OnTimer, entry,
                                   [](void* data) { delete static_cast<TimerEntry*>(data); });
}

// Stops future ticks only; a kWmTimer already queued is still delivered.
void TrayMessageLoop::KillTimer(std::uint32_t id) {
  const auto found = timers_.find(id);
  if (found == timers_.end()) return;
  g_source_remove(found->second);
  timers_.erase(found);
}

int TrayMessageLoop::OnTimer(void* data) {
  const auto* entry = static_cast<TimerEntry*>(data);
  entry->loop->Post(kWmTimer, entry->id, 0);
  return G_SOURCE_CONTINUE;
}

void TrayMessageLoop::PostQuit(int code) {
  // Remembered so that a quit posted before Run makes it return at once. Messages still queued are
  // not drained first.
  quitPosted_ = true;
  quitCode_ = code;
  if (mainLoop_ != nullptr) g_main_loop_quit(static_cast<GMainLoop*>(mainLoop_));
}

void TrayMessageLoop::DestroyWindow() {
  if (destroyed_) return;
  Send(kWmDestroy, 0, 0);
  // Set after the send, since Send would otherwise refuse kWmDestroy itself.
  destroyed_ = true;
  // A destroyed window has no timers and receives nothing more.
  while (!timers_.empty()) KillTimer(timers_.begin()->first);
  queue_.clear();
}

int TrayMessageLoop::Run() {
  if (!quitPosted_) {
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    mainLoop_ = loop;
    g_main_loop_run(loop);
    mainLoop_ = nullptr;
    g_main_loop_unref(loop);
  }
  return quitCode_;
}

}  // namespace systray
