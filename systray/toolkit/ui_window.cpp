#include "systray/toolkit/ui_window.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>

#include "systray/toolkit/message_loop.h"
#include "systray/toolkit/ui_recorder.h"

namespace toolkit {

// One call from another thread, waited for by its caller.
struct PendingCall {
  std::function<void()> closure;
  std::mutex mutex;
  std::condition_variable done;
  enum class State { kWaiting, kRan, kFailed } state = State::kWaiting;  // guarded by mutex

  void Finish(State result) {
    std::lock_guard<std::mutex> lock(mutex);
    state = result;
    done.notify_all();
  }
};

struct UiWindow::CallGate {
  std::mutex mutex;
  // Guarded by mutex.
  bool closed = false;
  std::vector<std::shared_ptr<PendingCall>> pending;

  void Close() {
    std::vector<std::shared_ptr<PendingCall>> failed;
    {
      std::lock_guard<std::mutex> lock(mutex);
      closed = true;
      failed.swap(pending);
    }
    for (const std::shared_ptr<PendingCall>& call : failed) {
      call->Finish(PendingCall::State::kFailed);
    }
  }
  // Takes the call out of the pending ones; false when it was failed
  // meanwhile (the gate closed).
  bool Take(const std::shared_ptr<PendingCall>& call) {
    std::lock_guard<std::mutex> lock(mutex);
    const auto found = std::find(pending.begin(), pending.end(), call);
    if (found == pending.end()) {
      return false;
    }
    pending.erase(found);
    return true;
  }
};

namespace {

std::atomic<int> windowClassCounter{0};

std::mutex gatesMutex;
std::vector<std::weak_ptr<UiWindow::CallGate>>& AllGates() {  // guarded by gatesMutex
  static std::vector<std::weak_ptr<UiWindow::CallGate>> gates;
  return gates;
}

std::function<void(UiWindow&)>& ReplayStepHandler() {
  static std::function<void(UiWindow&)> handler;
  return handler;
}

bool Shorter(int client, int minimum) { return static_cast<std::uint32_t>(client) < static_cast<std::uint32_t>(minimum); }

// The primary monitor's size (the screen's first monitor when none is
// marked primary).
GdkRectangle ScreenArea() {
  GdkRectangle area{0, 0, 0, 0};
  if (GdkDisplay* display = gdk_display_get_default()) {
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (!monitor) {
      monitor = gdk_display_get_monitor(display, 0);
    }
    if (monitor) {
      gdk_monitor_get_geometry(monitor, &area);
    }
  }
  return area;
}

struct SignalRoute {
  std::weak_ptr<UiWindow> window;
  int id;
  int code;
};

// The window a handler of a control's signal works for: the control may
// outlive the window, and the window the control.
struct WindowRef {
  std::weak_ptr<UiWindow> window;
};

void DeleteWindowRef(gpointer data, GClosure*) { delete static_cast<WindowRef*>(data); }

// A font of no size, for a window without a display.
class NoFont : public FontMetrics {
 public:
  int TextHeight() const override { return 0; }
  int TextWidth(std::string_view) const override { return 0; }
};

struct ThreadCall {
  std::shared_ptr<UiWindow::CallGate> gate;
  std::shared_ptr<PendingCall> call;
};

}  // namespace

// The GTK signal handlers of the window; friends of UiWindow.
struct WindowSignals {
  static void Allocate(GtkWidget*, GdkRectangle* allocation, gpointer self) {
    static_cast<UiWindow*>(self)->OnAllocate(allocation->width, allocation->height);
  }
  static gboolean DeleteEvent(GtkWidget* window, GdkEvent*, gpointer) {
    // The close button: the window is destroyed, which ends it as Close does.
    gtk_widget_destroy(window);
    return TRUE;
  }
  static void Destroy(GtkWidget*, gpointer self) { static_cast<UiWindow*>(self)->OnDestroyed(); }
  // Swapped: the route comes first, whatever the signal's own arguments are,
  // and FALSE lets an event go on to its default handling.
  static gboolean Routed(gpointer data) {
    const auto* route = static_cast<SignalRoute*>(data);
    if (const std::shared_ptr<UiWindow> window = route->window.lock()) {
      window->RouteCommand(route->id, route->code);
    }
    return FALSE;
  }
  static gboolean LabelDraw(GtkWidget* control, cairo_t*, gpointer data) {
    if (const std::shared_ptr<UiWindow> window = static_cast<WindowRef*>(data)->window.lock()) {
      window->PaintLabel(control);
    }
    return FALSE;
  }
  static void SwitchPage(GtkNotebook* notebook, GtkWidget*, guint index, gpointer data) {
    if (const std::shared_ptr<UiWindow> window = static_cast<WindowRef*>(data)->window.lock()) {
      window->SelectTabOf(GTK_WIDGET(notebook), index);
    }
  }
  static gboolean RunReplayStep(gpointer data) {
    if (const std::shared_ptr<UiWindow> window = static_cast<WindowRef*>(data)->window.lock()) {
      window->RunReplayStep();
    }
    return G_SOURCE_REMOVE;
  }
  static gboolean RunCall(gpointer data) {
    const auto* job = static_cast<ThreadCall*>(data);
    if (job->gate->Take(job->call)) {
      job->call->closure();
      job->call->Finish(PendingCall::State::kRan);
    }
    return G_SOURCE_REMOVE;
  }
};

std::shared_ptr<UiWindow> UiWindow::Make(std::shared_ptr<UiApplication> application, const std::string& title,
                                         const std::string& className) {
  std::string name = className;
  if (name.empty()) {
    name = "UIClass" + std::to_string(++windowClassCounter);
  }
  std::shared_ptr<UiWindow> window(new UiWindow(std::move(application), std::move(name)));
  window->CreateNative(title);
  return window;
}

UiWindow::UiWindow(std::shared_ptr<UiApplication> application, std::string className)
    : application_(std::move(application)),
      className_(std::move(className)),
      calls_(std::make_shared<CallGate>()),
      thread_(std::this_thread::get_id()) {
  std::lock_guard<std::mutex> lock(gatesMutex);
  std::vector<std::weak_ptr<CallGate>>& gates = AllGates();
  std::erase_if(gates, [](const std::weak_ptr<CallGate>& gate) { return gate.expired(); });
  gates.push_back(calls_);
}

void UiWindow::CreateNative(const std::string& title) {
  if (!application_ || !application_->HasDisplay()) {
    // No display: the window has no native window, its operations act on
    // nothing, and calls from other threads fail.
    metrics_ = std::make_unique<NoFont>();
    calls_->Close();
    return;
  }
  const GdkRectangle screen = ScreenArea();
  x_ = (screen.width - kInitialWidth) >> 1;
  y_ = (screen.height - kInitialHeight) >> 1;

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  window_ = GTK_WIDGET(g_object_ref(window));
  gtk_window_set_title(GTK_WINDOW(window), title.c_str());
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gtk_window_set_wmclass(GTK_WINDOW(window), className_.c_str(), className_.c_str());
  G_GNUC_END_IGNORE_DEPRECATIONS
  gtk_window_set_default_size(GTK_WINDOW(window), kInitialWidth, kInitialHeight);
  gtk_window_move(GTK_WINDOW(window), x_, y_);

  // A GtkLayout asks for no size of its own, so the window can be made
  // smaller than where the controls sit now; the root's minimum is given to
  // the window manager as a hint instead.
  client_ = gtk_layout_new(nullptr, nullptr);
  gtk_container_add(GTK_CONTAINER(window), client_);
  gtk_widget_show(client_);

  font_ = InterfaceFont();
  metrics_ = std::make_unique<InterfaceFontMetrics>(gtk_widget_get_pango_context(window), font_);

  g_signal_connect(client_, "size-allocate", G_CALLBACK(&WindowSignals::Allocate), this);
  g_signal_connect(window, "delete-event", G_CALLBACK(&WindowSignals::DeleteEvent), this);
  g_signal_connect(window, "destroy", G_CALLBACK(&WindowSignals::Destroy), this);
}

UiWindow::~UiWindow() {
  calls_->Close();
  if (window_) {
    GtkWidget* window = window_;
    g_signal_handlers_disconnect_by_data(window, this);
    if (client_) {
      g_signal_handlers_disconnect_by_data(client_, this);
    }
    window_ = nullptr;
    client_ = nullptr;
    gtk_widget_destroy(window);
    g_object_unref(window);
  }
  if (font_) {
    pango_font_description_free(font_);
  }
}

void UiWindow::SetRoot(std::shared_ptr<Widget> item) {
  if (root_ == item) {
    return;
  }
  if (root_) {
    const std::shared_ptr<Widget> old = std::move(root_);
    old->Destroy();
  }
  root_ = std::move(item);
  if (!root_) {
    return;
  }
  root_->SetWindow(shared_from_this());
  root_->Create();
  FitContent(false);
}

void UiWindow::SetResizable(bool flag) {
  resizable_ = flag;
  if (!window_) {
    return;
  }
  // GTK's own "not resizable" sizes the window to what its content asks
  // for, which a fixed-position client area does not; the maximum size hint
  // (ApplySizeHints) keeps the window at its size instead.
  gtk_window_set_deletable(GTK_WINDOW(window_), flag);
  hints_ = {-1, -1, -1, -1};
  ApplySizeHints();
}

void UiWindow::SetSize(int width, int height) {
  const int frameWidth = windowWidth_ - clientWidth_;
  const int frameHeight = windowHeight_ - clientHeight_;
  windowWidth_ = width;
  windowHeight_ = height;
  clientWidth_ = width - frameWidth;
  clientHeight_ = height - frameHeight;
  growthSteps_ = 0;
  if (window_) {
    gtk_window_resize(GTK_WINDOW(window_), windowWidth_, windowHeight_);
  }
  Fit();
}

void UiWindow::CenterOnScreen() {
  const GdkRectangle screen = ScreenArea();
  x_ = (screen.width - windowWidth_) >> 1;
  y_ = (screen.height - windowHeight_) >> 1;
  if (window_) {
    gtk_window_move(GTK_WINDOW(window_), x_, y_);
  }
}

void UiWindow::SetIcon(GdkPixbuf* icon) {
  if (window_) {
    gtk_window_set_icon(GTK_WINDOW(window_), icon);
  }
}

void UiWindow::Show() {
  growthSteps_ = 0;
  Fit();
  if (window_) {
    gtk_window_resize(GTK_WINDOW(window_), windowWidth_, windowHeight_);
  }
  Fit();
  if (window_) {
    gtk_widget_show(window_);
  }
}

void UiWindow::Close(int result) {
  result_ = result;
  if (window_) {
    gtk_widget_destroy(window_);
  }
}

void UiWindow::Fit() {
  ++fitCount_;
  if (root_) {
    FitContent(false);
  }
}

void UiWindow::FitContent(bool allocated) {
  root_->ComputeMinSize();
  const int minWidth = root_->MinWidth();
  const int minHeight = root_->MinHeight();
  const bool shortWidth = Shorter(clientWidth_, minWidth);
  const bool shortHeight = Shorter(clientHeight_, minHeight);
  if (!shortWidth && !shortHeight) {
    if (allocated) {
      growthSteps_ = 0;
    }
  } else if (growthSteps_ < kMaxGrowthSteps) {
    // Grow by exactly the shortfall. GTK resizes asynchronously: the stored
    // sizes are those asked for, and the allocation that follows fits again.
    // A window the screen keeps smaller comes back short each time, so the
    // growth steps are counted until an allocation holds the minimum.
    if (shortWidth) {
      windowWidth_ += minWidth - clientWidth_;
      clientWidth_ = minWidth;
    }
    if (shortHeight) {
      windowHeight_ += minHeight - clientHeight_;
      clientHeight_ = minHeight;
    }
    if (window_) {
      if (gtk_widget_get_mapped(window_)) {
        ++growthSteps_;
      }
      RequestWindowSize(allocated);
    }
  }
  root_->Place(0, 0, clientWidth_, clientHeight_);
  if (allocated) {
    QueueRelayout();
  }
  ApplySizeHints();
  if (client_) {
    gtk_widget_queue_draw(client_);
  }
}

void UiWindow::RequestWindowSize(bool allocating) {
  if (!allocating) {
    gtk_window_resize(GTK_WINDOW(window_), windowWidth_, windowHeight_);
    return;
  }
  // GTK drops a resize asked for while it hands out sizes: ask right after.
  if (resizeQueued_) {
    return;
  }
  resizeQueued_ = true;
  g_idle_add_full(
      G_PRIORITY_HIGH_IDLE,
      [](gpointer data) -> gboolean {
        if (const std::shared_ptr<UiWindow> window = static_cast<WindowRef*>(data)->window.lock()) {
          window->resizeQueued_ = false;
          if (window->window_) {
            gtk_window_resize(GTK_WINDOW(window->window_), window->windowWidth_, window->windowHeight_);
          }
        }
        return G_SOURCE_REMOVE;
      },
      new WindowRef{weak_from_this()}, [](gpointer data) { delete static_cast<WindowRef*>(data); });
}

namespace {

// Asks GTK to measure and allocate the widget and everything inside it again.
void QueueResizeTree(GtkWidget* widget) {
  if (GTK_IS_CONTAINER(widget)) {
    gtk_container_forall(
        GTK_CONTAINER(widget), [](GtkWidget* child, gpointer) { QueueResizeTree(child); }, nullptr);
  }
  gtk_widget_queue_resize(widget);
}

}  // namespace

void UiWindow::QueueRelayout() {
  // The places and sizes were given while GTK handed out the client area's
  // size, and GTK drops the new sizes its widgets are asked for then: a tab
  // would keep its old size, and so would the controls of its pages. Right
  // after, the whole tree is asked again (an equal allocation of the client
  // area lays nothing out, so this does not repeat).
  if (relayoutQueued_) {
    return;
  }
  relayoutQueued_ = true;
  g_idle_add_full(
      G_PRIORITY_HIGH_IDLE,
      [](gpointer data) -> gboolean {
        if (const std::shared_ptr<UiWindow> window = static_cast<WindowRef*>(data)->window.lock()) {
          window->relayoutQueued_ = false;
          if (window->client_) {
            QueueResizeTree(window->client_);
          }
        }
        return G_SOURCE_REMOVE;
      },
      new WindowRef{weak_from_this()}, [](gpointer data) { delete static_cast<WindowRef*>(data); });
}

void UiWindow::ApplySizeHints() {
  if (!window_) {
    return;
  }
  int minWidth = 0;
  int minHeight = 0;
  if (root_) {
    minWidth = root_->MinWidth() + (windowWidth_ - clientWidth_);
    minHeight = root_->MinHeight() + (windowHeight_ - clientHeight_);
  }
  if (growthSteps_ >= kMaxGrowthSteps) {
    // GTK enforces the minimum hint itself: once fitting has given up, the
    // window may not be made to grow by the back door.
    minWidth = std::min(minWidth, windowWidth_);
    minHeight = std::min(minHeight, windowHeight_);
  }
  const std::array<int, 4> hints = {minWidth, minHeight, resizable_ ? -1 : windowWidth_,
                                    resizable_ ? -1 : windowHeight_};
  if (hints == hints_) {
    return;  // setting them again would make GTK lay the window out again
  }
  hints_ = hints;
  GdkGeometry geometry{};
  geometry.min_width = std::max(minWidth, 1);
  geometry.min_height = std::max(minHeight, 1);
  int mask = GDK_HINT_MIN_SIZE;
  if (!resizable_) {
    geometry.max_width = std::max(windowWidth_, geometry.min_width);
    geometry.max_height = std::max(windowHeight_, geometry.min_height);
    mask |= GDK_HINT_MAX_SIZE;
  }
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &geometry, static_cast<GdkWindowHints>(mask));
}

void UiWindow::OnAllocate(int width, int height) {
  if (width == allocatedWidth_ && height == allocatedHeight_) {
    return;
  }
  GdkWindow* native = gtk_widget_get_window(window_);
  if (native && (gdk_window_get_state(native) & GDK_WINDOW_STATE_ICONIFIED)) {
    return;  // minimised: no stored size changes, nothing is laid out
  }
  allocatedWidth_ = width;
  allocatedHeight_ = height;
  clientWidth_ = width;
  clientHeight_ = height;
  gtk_window_get_size(GTK_WINDOW(window_), &windowWidth_, &windowHeight_);
  if (root_) {
    FitContent(true);
  }
}

void UiWindow::OnDestroyed() {
  calls_->Close();
  GtkWidget* window = window_;
  // The controls go with their items below (their handlers find no window
  // from now on); the window's own widgets are GTK's to finish.
  labels_.clear();
  tabs_.clear();
  g_signal_handlers_disconnect_by_data(client_, this);
  g_signal_handlers_disconnect_by_data(window, this);
  // Without a parent window (none is ever set), the end of the window ends
  // the message loop with its result.
  PostQuitMessage(result_);
  if (root_) {
    const std::shared_ptr<Widget> root = std::move(root_);
    root->Destroy();
  }
  window_ = nullptr;
  client_ = nullptr;
  g_object_unref(window);
}

void UiWindow::RegisterLabel(NativeHandle control, std::weak_ptr<LabelColourListener> label) {
  if (!control) {
    return;
  }
  LabelEntry& entry = labels_[control];
  entry.label = std::move(label);
  if (entry.handler == 0) {
    entry.handler = g_signal_connect_data(control, "draw", G_CALLBACK(&WindowSignals::LabelDraw),
                                          new WindowRef{weak_from_this()}, &DeleteWindowRef, GConnectFlags(0));
  }
  gtk_widget_queue_draw(control);
}

void UiWindow::UnregisterLabel(NativeHandle control) {
  const auto found = labels_.find(control);
  if (found != labels_.end()) {
    g_signal_handler_disconnect(control, found->second.handler);
    labels_.erase(found);
  }
}

void UiWindow::RegisterTab(NativeHandle control, std::weak_ptr<TabNotifyListener> tab) {
  if (!control || !GTK_IS_NOTEBOOK(control)) {
    return;
  }
  TabEntry& entry = tabs_[control];
  entry.tab = std::move(tab);
  if (entry.handler == 0) {
    entry.handler = g_signal_connect_data(control, "switch-page", G_CALLBACK(&WindowSignals::SwitchPage),
                                          new WindowRef{weak_from_this()}, &DeleteWindowRef, GConnectFlags(0));
  }
}

void UiWindow::UnregisterTab(NativeHandle control) {
  const auto found = tabs_.find(control);
  if (found != tabs_.end()) {
    g_signal_handler_disconnect(control, found->second.handler);
    tabs_.erase(found);
  }
}

void UiWindow::RouteSignal(NativeHandle control, const char* signal, int id, int code) {
  if (!control) {
    return;
  }
  g_signal_connect_data(
      control, signal, G_CALLBACK(&WindowSignals::Routed), new SignalRoute{weak_from_this(), id, code},
      [](gpointer data, GClosure*) { delete static_cast<SignalRoute*>(data); }, G_CONNECT_SWAPPED);
}

void UiWindow::PaintLabel(NativeHandle control) {
  const auto found = labels_.find(control);
  if (found == labels_.end()) {
    return;
  }
  const std::shared_ptr<LabelColourListener> label = found->second.label.lock();
  if (!label) {
    return;
  }
  LabelPaint paint;
  label->OnCtlColor(paint);
  // A GtkLabel's background is already transparent; its text colour is a
  // text attribute, set again only when it changes.
  if (!paint.textColour || paint.textColour == found->second.applied || !GTK_IS_LABEL(control)) {
    return;
  }
  found->second.applied = paint.textColour;
  const std::array<int, 3>& rgb = *paint.textColour;
  PangoAttrList* attributes = pango_attr_list_new();
  pango_attr_list_insert(attributes, pango_attr_foreground_new(static_cast<guint16>(rgb[0] * 257),
                                                               static_cast<guint16>(rgb[1] * 257),
                                                               static_cast<guint16>(rgb[2] * 257)));
  gtk_label_set_attributes(GTK_LABEL(control), attributes);
  pango_attr_list_unref(attributes);
}

void UiWindow::SelectTabOf(NativeHandle control, unsigned index) {
  const auto found = tabs_.find(control);
  if (found == tabs_.end()) {
    return;
  }
  if (const std::shared_ptr<TabNotifyListener> tab = found->second.tab.lock()) {
    tab->SelectTab(index);
  }
}

void UiWindow::RunReplayStep() {
  if (!window_) {
    return;
  }
  // A copy: the handler may replace itself.
  const std::function<void(UiWindow&)> handler = ReplayStepHandler();
  if (handler) {
    handler(*this);
  } else {
    UiRecorder::DriveReplay(*this);
  }
}

void UiWindow::RegisterReplayTarget(const std::string& name, std::shared_ptr<ReplayTarget> target) {
  UiRecorder::Register(*this, name, std::move(target));
}

void UiWindow::UnregisterReplayTarget(const std::string& name) { UiRecorder::Unregister(*this, name); }

void UiWindow::SetReplayStepHandler(std::function<void(UiWindow&)> handler) {
  ReplayStepHandler() = std::move(handler);
}

bool UiWindow::Invoke(std::function<void()> closure) {
  if (std::this_thread::get_id() == thread_) {
    {
      std::lock_guard<std::mutex> lock(calls_->mutex);
      if (calls_->closed) {
        return false;
      }
    }
    closure();
    return true;
  }
  auto call = std::make_shared<PendingCall>();
  call->closure = std::move(closure);
  {
    std::lock_guard<std::mutex> lock(calls_->mutex);
    if (calls_->closed) {
      return false;
    }
    calls_->pending.push_back(call);
  }
  // Always queued on the default context (never run here, as GLib's invoke
  // would while no thread owns the context).
  g_idle_add_full(G_PRIORITY_DEFAULT, &WindowSignals::RunCall, new ThreadCall{calls_, call},
                  [](gpointer data) { delete static_cast<ThreadCall*>(data); });
  std::unique_lock<std::mutex> lock(call->mutex);
  call->done.wait(lock, [&] { return call->state != PendingCall::State::kWaiting; });
  return call->state == PendingCall::State::kRan;
}

std::size_t UiWindow::PendingCallCount() const {
  std::lock_guard<std::mutex> lock(calls_->mutex);
  return calls_->pending.size();
}

bool UiWindow::PostReplayStep() {
  {
    std::lock_guard<std::mutex> lock(calls_->mutex);
    if (calls_->closed) {
      return false;
    }
  }
  g_idle_add_full(G_PRIORITY_DEFAULT, &WindowSignals::RunReplayStep, new WindowRef{weak_from_this()},
                  [](gpointer data) { delete static_cast<WindowRef*>(data); });
  return true;
}

void UiWindow::CloseAllCallGates() {
  std::vector<std::shared_ptr<CallGate>> gates;
  {
    std::lock_guard<std::mutex> lock(gatesMutex);
    for (const std::weak_ptr<CallGate>& gate : AllGates()) {
      if (std::shared_ptr<CallGate> open = gate.lock()) {
        gates.push_back(std::move(open));
      }
    }
  }
  for (const std::shared_ptr<CallGate>& gate : gates) {
    gate->Close();
  }
}

}  // namespace toolkit
