/*
 * Builds the GTK widgets behind the toolkit's layout items and carries state between the two. A
 * Create first asks BeginCreate for the window and the container, then makes the widget, hands it
 * to AdoptControl and, when the item has no size yet, derives one. Setters store their value and
 * touch the widget only if it exists, so they also work before Create, which applies the stored
 * state. User actions come back through the window as command codes and are written down while
 * recording; a replay feeds the same values in through ApplyRecordedValue.
 */
#include "systray/toolkit/controls.h"

#include <gtk/gtk.h>

#include <charconv>
#include <cstdio>

#ifdef ORVALON_TEST_HOOKS
#include "platform/environment.h"
#include "platform/private_file.h"
#endif
#include "systray/toolkit/dialog_units.h"
#include "systray/toolkit/layout.h"
#include "systray/toolkit/ui_recorder.h"

namespace toolkit {
namespace {

// A decimal integer making up the whole text.
bool ParseWhole(const std::string& text, long long& number) {
  const char* end = text.data() + text.size();
  const auto [next, error] = std::from_chars(text.data(), end, number);
  // from_chars stops at the first character it can't use, so "12a" fails on next != end; a leading
  // space or plus sign and a number out of range fail through error.
  return error == std::errc() && next == end && !text.empty();
}

// GTK counts characters (code points); the toolkit counts UTF-16 units.
int Utf16Length(const char* text) {
  int units = 0;
  for (const char* c = text; *c; c = g_utf8_next_char(c)) {
    units += g_utf8_get_char(c) > 0xFFFF ? 2 : 1;
  }
  return units;
}

// The character offset at which `units` UTF-16 units of the buffer end.
int CharOffsetOfUnits(const char* text, int units) {
  int chars = 0;
  // A character of two units is never split: with 1 unit left before one, the loop still counts it
  // whole and units ends at -1. Units beyond the text give the text's length.
  for (const char* c = text; *c && units > 0; c = g_utf8_next_char(c)) {
    units -= g_utf8_get_char(c) > 0xFFFF ? 2 : 1;
    ++chars;
  }
  return chars;
}

// Without a control nothing happens here; the caller has stored the flag and Create applies it
// later.
void ApplyEnabled(NativeHandle control, bool flag) {
  if (control) {
    gtk_widget_set_sensitive(control, flag);
    gtk_widget_queue_draw(control);
  }
}

}  // namespace

// With 75 and 100 the result is 130, with 75 and 77 it is 100 (100.1 truncated). At equality the
// fifty units stand, so the width jumps once the caption needs more: 100 and 101 give 131.
int ButtonWidth(int fiftyUnits, int idealWidth) {
  return fiftyUnits < idealWidth ? static_cast<int>(idealWidth * 1.3) : fiftyUnits;
}

// The cast also refuses a window that is not a UiWindow. window_ is stored weakly for OnDestroy
// and KickReplay, so a control does not keep its window alive; the caller's shared pointer holds
// it during Create.
bool WindowControl::BeginCreate(std::shared_ptr<UiWindow>& window, NativeHandle& container) {
  const std::shared_ptr<Layout> parent = Parent();
  if (!parent) {
    return false;
  }
  window = std::dynamic_pointer_cast<UiWindow>(parent->GetWindow());
  if (!window) {
    return false;
  }
  window_ = window;
  container = parent->ParentHwnd();
  return true;
}

void WindowControl::KickReplay() const {
  if (!UiRecorder::IsReplaying() || !Parent()) {
    return;
  }
  if (const std::shared_ptr<UiWindow> window = Window()) {
    UiRecorder::Kick(*window);
  }
}

// --- PushButton ---

std::shared_ptr<PushButton> PushButton::Make(std::string caption, std::string recordName) {
  auto button = std::make_shared<PushButton>();
  button->caption_ = std::move(caption);
  button->recordName_ = std::move(recordName);
  return button;
}

// The command id comes first because the signal is routed with it, and the replay target is
// registered before SetEnabled, which kicks the replay for an enabled button.
void PushButton::Create() {
  std::shared_ptr<UiWindow> window;
  NativeHandle container = nullptr;
  if (!BeginCreate(window, container)) {
    return;
  }
  auto self = std::static_pointer_cast<PushButton>(shared_from_this());
  commandId_ = window->AllocateCommandId(self);
  GtkWidget* control = gtk_button_new_with_label(caption_.c_str());
  window->RouteSignal(control, "clicked", commandId_, kClickedCode);
  if (UiRecorder::IsReplaying()) {
    window->RegisterReplayTarget(recordName_, self);
  }
  // A button that already has a width or a height keeps it, and its minimum size is then not set
  // here.
  const bool autoSize = width_ == 0 && height_ == 0;
  AdoptControl(control, container);
  gtk_widget_show(control);
  if (autoSize) {
    int idealWidth = 0;
    gtk_widget_get_preferred_width(control, nullptr, &idealWidth);
    const int width = ButtonWidth(DluToPixelsX(window->Metrics(), 50), idealWidth);
    const int height = AtLeastGtkHeight(DluToPixelsY(window->Metrics(), 14));
    minWidth_ = width;
    minHeight_ = height;
    SetSize(width, height);
  }
  // Applies the stored flag to the new widget, including one set before there was a widget.
  SetEnabled(enabled_);
}

void PushButton::OnDestroy() {
  if (const std::shared_ptr<UiWindow> window = Window()) {
    window->ReleaseCommandId(commandId_);
    if (UiRecorder::IsReplaying()) {
      window->UnregisterReplayTarget(recordName_);
    }
  }
}

// Without a callback a click is neither recorded nor acted on. The line is written before the
// callback runs, so it precedes whatever the callback records and survives if the process ends
// there.
void PushButton::OnCommand(int code) {
  if (code != kClickedCode || !onClick_) {
    return;
  }
  if (UiRecorder::IsRecording()) {
    UiRecorder::RecordLine(recordName_, "0");
  }
  // A copy: the callback may replace itself.
  const std::function<void()> callback = onClick_;
  callback();
}

// False means the button is not ready and the value is still to be used; true means it is used up,
// even when it is no number and clicks nothing, such as "abc".
bool PushButton::ApplyRecordedValue(const std::string& value) {
  if (!enabled_) {
    return false;
  }
  long long code = 0;
  // The range is checked before the cast, which could otherwise turn 4294967296 into 0, the value
  // recorded for a click.
  if (ParseWhole(value, code) && code >= INT32_MIN && code <= INT32_MAX) {
    OnCommand(static_cast<int>(code));
  }
  return true;
}

// The flag is stored before the kick, since ApplyRecordedValue reads it to decide whether the
// button is ready.
void PushButton::SetEnabled(bool flag) {
  enabled_ = flag;
  ApplyEnabled(Control(), flag);
  if (flag) {
    KickReplay();
  }
}

// --- RichEditor ---

std::shared_ptr<RichEditor> RichEditor::Make(std::string text, int lines) {
  auto editor = std::make_shared<RichEditor>();
  editor->text_ = std::move(text);
  editor->lines_ = lines;
  return editor;
}

void RichEditor::Create() {
  std::shared_ptr<UiWindow> window;
  NativeHandle container = nullptr;
  if (!BeginCreate(window, container)) {
    return;
  }
  commandId_ = window->AllocateCommandId(std::static_pointer_cast<RichEditor>(shared_from_this()));
  GtkWidget* scrolled = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(scrolled), GTK_SHADOW_IN);
  view_ = gtk_text_view_new();
  gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(view_)), text_.c_str(), -1);
  // A multi-line view wraps its lines; a single-line one scrolls sideways.
  gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(view_), MultiLine() ? GTK_WRAP_WORD_CHAR : GTK_WRAP_NONE);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scrolled),
                                 MultiLine() ? GTK_POLICY_NEVER : GTK_POLICY_AUTOMATIC, GTK_POLICY_AUTOMATIC);
  gtk_container_add(GTK_CONTAINER(scrolled), view_);
  gtk_widget_show(view_);
  AdoptControl(scrolled, container);
  gtk_widget_show(scrolled);
  if (width_ == 0 && height_ == 0) {
    const int width = DluToPixelsX(window->Metrics(), 200);
    // One line gives 14 units, three give 34 and ten give 104.
    const int height = AtLeastGtkHeight(DluToPixelsY(window->Metrics(), lines_ * 10 + 4));
    minHeight_ = height;
    // Only 10 pixels, far less than the 200 units asked for below, so that a layout can make the
    // editor narrower.
    minWidth_ = 10;
    SetSize(width, height);
  }
  ApplyEnabled(Control(), enabled_);
  SetReadOnly(readOnly_);
}

void RichEditor::OnDestroy() {
  // The view belongs to the scrolled window and goes with it. Clearing the pointer sends the other
  // methods back to their path without a control.
  view_ = nullptr;
  if (const std::shared_ptr<UiWindow> window = Window()) {
    window->ReleaseCommandId(commandId_);
  }
}

int RichEditor::AppendText(const std::string& text) {
  if (!view_) {
    return 0;
  }
  const int before = Utf16Length(GetText().c_str());
  GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(view_));
  GtkTextIter end;
  gtk_text_buffer_get_end_iter(buffer, &end);
  gtk_text_buffer_insert(buffer, &end, text.c_str(), static_cast<int>(text.size()));
  PublishText();
  return before;
}

// Converts the unit range to character offsets, then swaps whatever tags lie on it for one tag
// named after its colour. With red on characters 6 to 14, blue on character 12 leaves red on 6 to
// 12 and 13 to 14.
int RichEditor::SetTextColour(std::uint32_t colour, int start, int count) {
  if (!view_) {
    return 0;
  }
  GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(view_));
  GtkTextIter first;
  GtkTextIter last;
  gtk_text_buffer_get_bounds(buffer, &first, &last);
  // TRUE includes invisible characters, so the offsets counted here match those of the buffer.
  gchar* text = gtk_text_buffer_get_text(buffer, &first, &last, TRUE);
  const int from = CharOffsetOfUnits(text, start);
  // GTK takes offset -1 as the end of the buffer.
  const int to = count <= 0 ? -1 : CharOffsetOfUnits(text, start + count);
  g_free(text);
  char name[16];
  // Red is the lowest byte, so 0x0000FF becomes "#ff0000".
  std::snprintf(name, sizeof name, "#%02x%02x%02x", colour & 0xFF, (colour >> 8) & 0xFF, (colour >> 16) & 0xFF);
  GtkTextTagTable* tags = gtk_text_buffer_get_tag_table(buffer);
  // A tag name is unique within its table, so a colour used before reuses its tag.
  GtkTextTag* tag = gtk_text_tag_table_lookup(tags, name);
  if (!tag) {
    tag = gtk_text_buffer_create_tag(buffer, name, "foreground", name, nullptr);
  }
  gtk_text_buffer_get_iter_at_offset(buffer, &first, from);
  gtk_text_buffer_get_iter_at_offset(buffer, &last, to);
  // One colour per character: earlier colours leave the range.
  std::pair<GtkTextIter*, GtkTextIter*> range(&first, &last);
  // Only the text loses the tags; the table itself must not change while it is being walked.
  gtk_text_tag_table_foreach(
      tags,
      [](GtkTextTag* other, gpointer data) {
        auto* range = static_cast<std::pair<GtkTextIter*, GtkTextIter*>*>(data);
        gtk_text_buffer_remove_tag(gtk_text_iter_get_buffer(range->first), other, range->first, range->second);
      },
      &range);
  gtk_text_buffer_apply_tag(buffer, tag, &first, &last);
  return 1;
}

void RichEditor::SetText(const std::string& text) {
  text_ = text;
  if (view_) {
    gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(view_)), text_.c_str(), -1);
  }
  PublishText();
}

std::string RichEditor::GetText() const {
  if (!view_) {
    return text_;
  }
  GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(view_));
  GtkTextIter start;
  GtkTextIter end;
  gtk_text_buffer_get_bounds(buffer, &start, &end);
  // GTK returns a newly allocated string, so it is copied and then freed.
  gchar* text = gtk_text_buffer_get_text(buffer, &start, &end, TRUE);
  std::string whole(text);
  g_free(text);
  return whole;
}

void RichEditor::PublishText() const {
#ifdef ORVALON_TEST_HOOKS
  // The variable is read once, at the first call; later changes to the environment have no effect.
  // An empty path turns publishing off.
  static const std::string file = [] {
    std::string path;
    platform::GetEnvironmentVariable("ZYLLD_RICH_TEXT_FILE", path);
    return path;
  }();
  if (!file.empty() && platform::ReplacePrivateFile(file, GetText())) {
    std::fprintf(stderr, "cannot write the rich text file %s\n", file.c_str());
  }
#endif
}

void RichEditor::SetReadOnly(bool flag) {
  readOnly_ = flag;
  if (view_) {
    gtk_text_view_set_editable(GTK_TEXT_VIEW(view_), !flag);
  }
}

// No replay kick here: a rich editor is not a replay target.
void RichEditor::SetEnabled(bool flag) {
  enabled_ = flag;
  ApplyEnabled(Control(), flag);
}

// --- TextEditor ---

std::shared_ptr<TextEditor> TextEditor::Make(std::string text, std::string recordName) {
  auto editor = std::make_shared<TextEditor>();
  editor->text_ = std::move(text);
  editor->recordName_ = std::move(recordName);
  return editor;
}

void TextEditor::Create() {
  std::shared_ptr<UiWindow> window;
  NativeHandle container = nullptr;
  if (!BeginCreate(window, container)) {
    return;
  }
  auto self = std::static_pointer_cast<TextEditor>(shared_from_this());
  commandId_ = window->AllocateCommandId(self);
  GtkWidget* control = gtk_entry_new();
  gtk_entry_set_text(GTK_ENTRY(control), text_.c_str());
  // Leaving the entry is its loss of focus.
  window->RouteSignal(control, "focus-out-event", commandId_, kKillFocusCode);
  if (UiRecorder::IsReplaying()) {
    window->RegisterReplayTarget(recordName_, self);
  }
  const bool autoSize = width_ == 0 && height_ == 0;
  AdoptControl(control, container);
  gtk_widget_show(control);
  if (autoSize) {
    const int width = DluToPixelsX(window->Metrics(), 200);
    const int height = AtLeastGtkHeight(DluToPixelsY(window->Metrics(), 14));
    minHeight_ = height;
    minWidth_ = 10;
    SetSize(width, height);
  }
  SetEnabled(enabled_);
  SetReadOnly(readOnly_);
}

void TextEditor::OnDestroy() {
  if (const std::shared_ptr<UiWindow> window = Window()) {
    window->ReleaseCommandId(commandId_);
    if (UiRecorder::IsReplaying()) {
      window->UnregisterReplayTarget(recordName_);
    }
  }
}

// Leaving the entry records its text whether or not it was edited. A disabled entry records
// nothing, and ApplyRecordedValue likewise refuses a value while disabled.
void TextEditor::OnCommand(int code) {
  if (code == kKillFocusCode && enabled_ && UiRecorder::IsRecording()) {
    UiRecorder::RecordLine(recordName_, GetText());
  }
}

// The value is taken as it comes, so a recorded "E#x#y" fills in "x#y". False leaves it for when
// the entry is enabled.
bool TextEditor::ApplyRecordedValue(const std::string& value) {
  if (!enabled_) {
    return false;
  }
  SetText(value);
  return true;
}

void TextEditor::SetText(const std::string& text) {
  text_ = text;
  if (Control()) {
    gtk_entry_set_text(GTK_ENTRY(Control()), text_.c_str());
  }
}

std::string TextEditor::GetText() const {
  // GTK keeps ownership of this text, unlike the buffer's in RichEditor, so it is copied and not
  // freed.
  return Control() ? std::string(gtk_entry_get_text(GTK_ENTRY(Control()))) : std::string();
}

void TextEditor::SetReadOnly(bool flag) {
  readOnly_ = flag;
  if (Control()) {
    gtk_editable_set_editable(GTK_EDITABLE(Control()), !flag);
  }
}

void TextEditor::SetEnabled(bool flag) {
  enabled_ = flag;
  ApplyEnabled(Control(), flag);
  if (flag) {
    KickReplay();
  }
}

// --- Label ---

std::shared_ptr<Label> Label::Make(std::string text) {
  auto label = std::make_shared<Label>();
  label->text_ = std::move(text);
  return label;
}

void Label::Create() {
  std::shared_ptr<UiWindow> window;
  NativeHandle container = nullptr;
  if (!BeginCreate(window, container)) {
    return;
  }
  GtkWidget* control = gtk_label_new(text_.c_str());
  gtk_label_set_xalign(GTK_LABEL(control), 0);
  gtk_label_set_yalign(GTK_LABEL(control), 0);
  gtk_label_set_line_wrap(GTK_LABEL(control), TRUE);
  gtk_label_set_line_wrap_mode(GTK_LABEL(control), PANGO_WRAP_WORD);
  window->RegisterLabel(control, std::static_pointer_cast<Label>(shared_from_this()));
  AdoptControl(control, container);
  gtk_widget_show(control);
  if (width_ == 0 && height_ == 0) {
    // Measuring at 1 pixel puts each word on its own line, as words are not broken, so the first
    // minimum width is that of the widest word.
    width_ = 1;
    height_ = 1;
  }
  SetSize(width_, height_);
}

void Label::OnDestroy() {
  if (const std::shared_ptr<UiWindow> window = Window()) {
    // The label is registered under its control, so this needs Control() to still return it.
    window->UnregisterLabel(Control());
  }
}

// Measures with a Pango layout of its own in the control's font. At width 300 a long text wraps,
// and the item becomes as high as its lines and as wide as the longest of them, which may be less
// than 300.
void Label::ApplySize() {
  if (!Control()) {
    return;
  }
  PangoLayout* layout = gtk_widget_create_pango_layout(Control(), text_.c_str());
  if (wordWrap_) {
    pango_layout_set_width(layout, width_ * PANGO_SCALE);
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD);
  }
  int measuredWidth = 0;
  int measuredHeight = 0;
  pango_layout_get_pixel_size(layout, &measuredWidth, &measuredHeight);
  g_object_unref(layout);
  SizeControl(measuredWidth, measuredHeight);
  // The minimum width changes only when the text did not fit or no minimum is set; otherwise a
  // wide label could not be made narrow again.
  if (width_ < measuredWidth || minWidth_ == 0) {
    minWidth_ = measuredWidth;
  }
  minHeight_ = measuredHeight;
  height_ = measuredHeight;
  width_ = measuredWidth;
}

void Label::OnCtlColor(LabelPaint& paint) {
  paint.SetTextColor(red_, green_, blue_);
  paint.SetBkModeTransparent();
}

// The colour is only stored; it takes effect when the redraw leads to OnCtlColor.
void Label::SetTextColour(int red, int green, int blue) {
  red_ = red;
  green_ = green;
  blue_ = blue;
  if (Control()) {
    gtk_widget_queue_draw(Control());
  }
}

void Label::SetText(const std::string& text) {
  text_ = text;
  if (Control()) {
    gtk_label_set_text(GTK_LABEL(Control()), text_.c_str());
  }
}

// --- HLine ---

std::shared_ptr<HLine> HLine::Make() {
  auto line = std::make_shared<HLine>();
  line->minWidth_ = 1;
  line->minHeight_ = 1;
  return line;
}

void HLine::Create() {
  std::shared_ptr<UiWindow> window;
  NativeHandle container = nullptr;
  if (!BeginCreate(window, container)) {
    return;
  }
  GtkWidget* control = gtk_separator_new(GTK_ORIENTATION_HORIZONTAL);
  AdoptControl(control, container);
  gtk_widget_show(control);
  // With a font 16 pixels high f is 8 * 16 / 8 = 16, which makes the offset and the minimum height
  // 8.
  const int f = DluToPixelsY(window->Metrics(), 8);
  offset_ = f / 2;
  minHeight_ = f / 2;
  ApplySize();
  // Must follow the computation of offset_, which the position includes.
  ApplyPosition();
}

}  // namespace toolkit
