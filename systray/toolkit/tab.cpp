#include "systray/toolkit/tab.h"

#include <gtk/gtk.h>

#include <charconv>

#include "systray/toolkit/layout.h"
#include "systray/toolkit/ui_recorder.h"

namespace toolkit {

std::shared_ptr<Tab> Tab::Make(std::string recordName) {
  auto tab = std::make_shared<Tab>();
  tab->recordName_ = std::move(recordName);
  return tab;
}

NativeHandle Tab::PageContainer(std::size_t index) const {
  return index < pages_.size() ? pages_[index].container : nullptr;
}

void Tab::SetWindow(const std::shared_ptr<ToolkitWindow>& window) {
  pageWindow_ = window;
  for (TabPage& page : pages_) {
    page.item->SetWindow(window);
    page.item->SetParentHwnd(page.container);
  }
}

void Tab::Create() {
  std::shared_ptr<UiWindow> window;
  NativeHandle container = nullptr;
  if (!BeginCreate(window, container)) {
    return;
  }
  width_ = 400;
  height_ = 300;
  GtkWidget* control = gtk_notebook_new();
  auto self = std::static_pointer_cast<Tab>(shared_from_this());
  window->RegisterTab(control, self);
  AdoptControl(control, container);
  gtk_widget_show(control);
  minWidth_ = 100;
  minHeight_ = 100;
  inserted_ = 0;
  for (TabPage& page : pages_) {
    InsertPage(page);
  }
  // No fit from this first selection: the items after the tab are not made
  // yet, and a fit now would size them before they take their own sizes. The
  // layout or window that creates the tab fits once everything is made.
  creating_ = true;
  SelectTab(current_);
  creating_ = false;
  if (UiRecorder::IsReplaying()) {
    window->RegisterReplayTarget(recordName_, self);
    UiRecorder::Kick(*window);
  }
}

void Tab::InsertPage(TabPage& page) {
  GtkWidget* notebook = Control();
  page.container = gtk_layout_new(nullptr, nullptr);
  gtk_widget_show(page.container);
  page.item->Destroy();
  // A page added to a tab that already exists gets the window too.
  if (const std::shared_ptr<ToolkitWindow> window = pageWindow_.lock()) {
    page.item->SetWindow(window);
  }
  page.item->SetParentHwnd(page.container);
  page.item->Create();
  page.item->Show(false);
  switching_ = true;
  gtk_notebook_insert_page(GTK_NOTEBOOK(notebook), page.container, gtk_label_new(page.title.c_str()), inserted_);
  switching_ = false;
  ++inserted_;
}

void Tab::AddTab(std::string title, std::shared_ptr<Widget> page) {
  pages_.push_back(TabPage{std::move(title), std::move(page), nullptr});
  if (Control()) {
    InsertPage(pages_.back());
  }
}

void Tab::SelectTab(unsigned index) {
  if (switching_ || index >= pages_.size()) {
    return;
  }
  const unsigned previous = current_;
  current_ = index;
  GtkWidget* notebook = Control();
  if (!notebook) {
    return;
  }
  if (UiRecorder::IsRecording()) {
    UiRecorder::RecordLine(recordName_, std::to_string(index));
  }
  if (previous < pages_.size()) {
    pages_[previous].item->Show(false);
  }
  pages_[index].item->Show(true);
  // The header follows the page shown, unless the notebook is switching to
  // it already (the user's click).
  const GSignalInvocationHint* hint = g_signal_get_invocation_hint(notebook);
  const bool userSwitch = hint && hint->signal_id == g_signal_lookup("switch-page", GTK_TYPE_NOTEBOOK);
  if (!userSwitch && gtk_notebook_get_current_page(GTK_NOTEBOOK(notebook)) != static_cast<int>(index)) {
    switching_ = true;
    gtk_notebook_set_current_page(GTK_NOTEBOOK(notebook), static_cast<int>(index));
    switching_ = false;
  }
  if (const std::shared_ptr<Layout> parent = creating_ ? nullptr : Parent()) {
    if (const std::shared_ptr<ToolkitWindow> window = parent->GetWindow()) {
      window->Fit();
      window->Fit();
    }
  }
  // GTK never measured the controls of a page that was hidden until now, and
  // their showing and moving do not reach the notebook: without a new size
  // allocation from the notebook's container they keep none, and the page
  // draws blank. The container hands out its sizes again, down to them.
  if (GtkWidget* container = gtk_widget_get_parent(notebook)) {
    gtk_widget_queue_resize(container);
  }
}

bool Tab::ApplyRecordedValue(const std::string& value) {
  unsigned index = 0;
  const char* end = value.data() + value.size();
  const auto [next, error] = std::from_chars(value.data(), end, index);
  if (error == std::errc() && next == end && !value.empty()) {
    SelectTab(index);
  }
  return true;
}

void Tab::Place(int x, int y, int width, int height) {
  SetPosition(x, y);
  if (current_ >= pages_.size()) {
    return;
  }
  // The notebook's chrome: what the notebook has beyond its page's area
  // (measured on their allocations once they have them; before that, the
  // notebook's own minimum height around its pages).
  int chromeWidth = 0;
  int chromeHeight = 0;
  const TabPage& page = pages_[current_];
  if (Control() && page.container && gtk_widget_get_allocated_width(page.container) > 1) {
    chromeWidth = gtk_widget_get_allocated_width(Control()) - gtk_widget_get_allocated_width(page.container);
    chromeHeight = gtk_widget_get_allocated_height(Control()) - gtk_widget_get_allocated_height(page.container);
  } else if (Control()) {
    // Asked of the notebook's own measure: GTK's answer for the widget
    // would hold the size the tab gave it, and the window would grow by the
    // page's area at each fit. The pages (fixed containers) ask for nothing.
    int minimum = 0;
    int natural = 0;
    GTK_WIDGET_GET_CLASS(Control())->get_preferred_height(Control(), &minimum, &natural);
    chromeHeight = minimum;
  }
  const int areaWidth = std::max(0, width - chromeWidth);
  const int areaHeight = std::max(0, height - chromeHeight);
  page.item->Place(0, 0, areaWidth, areaHeight);
  page.item->ComputeMinSize();
  minWidth_ = page.item->MinWidth() + chromeWidth;
  minHeight_ = page.item->MinHeight() + chromeHeight;
}

void Tab::OnDestroy() {
  for (TabPage& page : pages_) {
    page.item->Destroy();
  }
  pages_.clear();
  inserted_ = 0;
  if (const std::shared_ptr<UiWindow> window = Window()) {
    window->UnregisterTab(Control());
    if (UiRecorder::IsReplaying()) {
      window->UnregisterReplayTarget(recordName_);
    }
  }
}

}  // namespace toolkit
