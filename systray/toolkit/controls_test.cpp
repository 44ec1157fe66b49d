#include "systray/toolkit/controls.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include "platform/environment.h"
#include "systray/toolkit/box_layout.h"
#include "systray/toolkit/gui_test_support.h"
#include "systray/toolkit/layout_test_support.h"
#include "systray/toolkit/message_loop.h"
#include "systray/toolkit/tab.h"
#include "systray/toolkit/ui_recorder.h"

namespace {

using toolkit::BoxLayout;
using toolkit::UiWindow;
using toolkit_test::LaidOut;
using toolkit_test::PumpUntil;
using toolkit_test::RunTool;
using toolkit_test::Xid;

TEST(ButtonWidthRule, FiftyUnitsOrThirtyPercentMoreThanTheIdealWidth) {
  struct Case {
    int fiftyUnits;
    int ideal;
    int width;
  };
  for (const Case& c : {Case{75, 100, 130}, Case{120, 100, 120}, Case{100, 100, 100}, Case{75, 77, 100}}) {
    EXPECT_EQ(toolkit::ButtonWidth(c.fiftyUnits, c.ideal), c.width) << c.fiftyUnits << " " << c.ideal;
  }
}

TEST(ControlsWithoutWindow, CreateMakesNothingAndFlagsWait) {
  auto button = toolkit::PushButton::Make("OK", "B");
  button->Create();  // no layout
  button->SetEnabled(false);
  EXPECT_EQ(button->Control(), nullptr);
  EXPECT_FALSE(button->ApplyRecordedValue("0"));  // disabled: not ready
  auto tab = toolkit::Tab::Make("T");
  tab->AddTab("One", BoxLayout::Make(BoxLayout::kVertical));
  tab->SelectTab(5);
  EXPECT_EQ(tab->CurrentIndex(), 0u);
  tab->SelectTab(0);
  EXPECT_EQ(tab->Control(), nullptr);
}

// All six kinds in one window: a tab T of two pages, a line, a coloured
// word-wrapped label, a rich editor, an editor E and a button B.
// The least height GTK draws a control at, by its own measure (the height
// the toolkit asked for it left out).
int OwnMinimumHeight(const toolkit::NativeWidget& item) {
  GtkWidget* control = item.Control();
  int minimum = 0;
  int natural = 0;
  GTK_WIDGET_GET_CLASS(control)->get_preferred_height(control, &minimum, &natural);
  return minimum;
}

struct Demo {
  explicit Demo(const std::shared_ptr<toolkit::UiApplication>& application) {
    window = UiWindow::Make(application, "Controls", "ControlsDemo");
    auto root = BoxLayout::Make(BoxLayout::kVertical);
    auto first = BoxLayout::Make(BoxLayout::kVertical);
    first->AddWidget(firstLabel, 0);
    secondPage->AddWidget(secondLabel, 0);
    tab->AddTab("First", first);
    tab->AddTab("Second", secondPage);
    label->SetTextColour(200, 0, 0);
    button->SetOnClick([this] { ++clicks; });
    root->AddWidget(tab, 1);
    root->AddWidget(line, 0);
    root->AddWidget(label, 0);
    root->AddWidget(rich, 0);
    root->AddWidget(editor, 0);
    root->AddWidget(button, 0);
    window->SetRoot(root);
  }

  // The centre of a control in the window's coordinates.
  std::pair<int, int> Centre(GtkWidget* control) const {
    int x = 0;
    int y = 0;
    gtk_widget_translate_coordinates(control, window->NativeWindow(), gtk_widget_get_allocated_width(control) / 2,
                                     gtk_widget_get_allocated_height(control) / 2, &x, &y);
    return {x, y};
  }
  GtkWidget* SecondTabHeader() const {
    GtkNotebook* notebook = GTK_NOTEBOOK(tab->Control());
    return gtk_notebook_get_tab_label(notebook, gtk_notebook_get_nth_page(notebook, 1));
  }

  std::shared_ptr<UiWindow> window;
  std::shared_ptr<toolkit::Tab> tab = toolkit::Tab::Make("T");
  std::shared_ptr<BoxLayout> secondPage = BoxLayout::Make(BoxLayout::kVertical);
  std::shared_ptr<toolkit::Label> firstLabel = toolkit::Label::Make("First page");
  std::shared_ptr<toolkit::Label> secondLabel = toolkit::Label::Make("Second page");
  std::shared_ptr<toolkit::HLine> line = toolkit::HLine::Make();
  std::shared_ptr<toolkit::Label> label =
      toolkit::Label::Make("A label whose words wrap onto as many lines as the width it is given needs.");
  std::shared_ptr<toolkit::RichEditor> rich = toolkit::RichEditor::Make("", 3);
  std::shared_ptr<toolkit::TextEditor> editor = toolkit::TextEditor::Make("", "E");
  std::shared_ptr<toolkit::PushButton> button = toolkit::PushButton::Make("Run", "B");
  int clicks = 0;
};

class ToolkitGuiControls : public toolkit_test::GtkTest {
 protected:
  // Runs the X tools one after the other on another thread while GTK's loop
  // turns here.
  static void Drive(const std::vector<std::vector<std::string>>& commands) {
    auto done = std::async(std::launch::async, [&] {
      for (const auto& command : commands) {
        const toolkit_test::ToolResult run = RunTool(command);
        EXPECT_EQ(run.exitCode, 0u) << command.at(0) << ": " << run.output;
      }
    });
    ASSERT_TRUE(PumpUntil([&] { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  }
  static std::vector<std::string> Click(const Demo& demo, std::pair<int, int> at) {
    return {"xdotool", "mousemove", "--window", Xid(*demo.window), std::to_string(at.first),
            std::to_string(at.second), "click", "1"};
  }

};

TEST_F(ToolkitGuiControls, DemoWindowShowsAllSixKinds) {
  Demo demo(application);
  ASSERT_TRUE(toolkit_test::ShowAndWait(*demo.window));
  const toolkit::FontMetrics& font = demo.window->Metrics();
  // The rich editor of 3 lines: multi-line, 34 units high.
  EXPECT_TRUE(demo.rich->MultiLine());
  EXPECT_EQ(demo.rich->MinHeight(), toolkit::DluToPixelsY(font, 34));
  // The line: 1 px high, half of 8 units below its slot's top.
  EXPECT_EQ(demo.line->Offset(), toolkit::DluToPixelsY(font, 8) / 2);
  EXPECT_EQ(gtk_widget_get_allocated_height(demo.line->Control()), 1);
  // The button: 50 units wide (its caption is short), 14 high, or as high
  // as the theme draws a button when that is more.
  EXPECT_EQ(demo.button->MinWidth(), toolkit::DluToPixelsX(font, 50));
  EXPECT_EQ(demo.button->MinHeight(), std::max(toolkit::DluToPixelsY(font, 14), OwnMinimumHeight(*demo.button)));
  EXPECT_EQ(demo.tab->CurrentIndex(), 0u);
  EXPECT_TRUE(gtk_widget_get_visible(demo.firstLabel->Control()));
  EXPECT_FALSE(gtk_widget_get_visible(demo.secondLabel->Control()));
  const std::string shot = std::string(TEST_BINARY_DIR) + "/toolkit_controls.png";
  std::filesystem::remove(shot);
  EXPECT_EQ(RunTool({"import", "-window", Xid(*demo.window), shot}).exitCode, 0u);
  EXPECT_TRUE(std::filesystem::exists(shot));
}

// Every control is laid out at least as high as GTK draws it, so GTK draws
// it in its own row and no lower edge reaches into the next row.
TEST_F(ToolkitGuiControls, ControlsAreLaidOutAsHighAsGtkDrawsThem) {
  Demo demo(application);
  ASSERT_TRUE(toolkit_test::ShowAndWait(*demo.window));
  const toolkit::NativeWidget* column[] = {demo.rich.get(), demo.editor.get(), demo.button.get()};
  ASSERT_TRUE(PumpUntil([&] {
    for (const toolkit::NativeWidget* item : column) {
      if (!toolkit_test::LaidOut(*item)) return false;
    }
    return true;
  }));
  int bottom = 0;
  for (const toolkit::NativeWidget* item : column) {
    SCOPED_TRACE(std::string(item->KindName()));
    EXPECT_GE(item->Height(), OwnMinimumHeight(*item));
    EXPECT_EQ(gtk_widget_get_allocated_height(item->Control()), item->Height());
    GtkAllocation at;
    gtk_widget_get_allocation(item->Control(), &at);
    EXPECT_GE(at.y, bottom);
    bottom = at.y + at.height;
  }
}

TEST_F(ToolkitGuiControls, RichEditorSizesAppendsAndColours) {
  auto single = toolkit::RichEditor::Make("", 1);
  auto tall = toolkit::RichEditor::Make("", 10);
  auto window = UiWindow::Make(application, "Rich", "RichTest");
  auto root = BoxLayout::Make(BoxLayout::kVertical);
  root->AddWidget(single, 0);
  root->AddWidget(tall, 0);
  window->SetRoot(root);
  ASSERT_TRUE(toolkit_test::ShowAndWait(*window));
  const toolkit::FontMetrics& font = window->Metrics();
  // 14 and 104 units high, or as high as GTK draws them when that is more
  // (the single line's horizontal scroll bar takes room of its own).
  EXPECT_FALSE(single->MultiLine());
  EXPECT_EQ(single->MinHeight(), std::max(toolkit::DluToPixelsY(font, 14), OwnMinimumHeight(*single)));
  EXPECT_TRUE(tall->MultiLine());
  EXPECT_EQ(tall->MinHeight(), std::max(toolkit::DluToPixelsY(font, 104), OwnMinimumHeight(*tall)));
  EXPECT_EQ(single->MinWidth(), 10);
  EXPECT_EQ(tall->MinWidth(), 10);
  EXPECT_EQ(tall->AppendText("[\u2714] a\n"), 0);
  EXPECT_EQ(tall->AppendText("[\u2714] a\n"), 6);
  EXPECT_EQ(tall->AppendText("\U0001F600b"), 12);  // outside the BMP: two units
  // The ranges each colour's tag covers, as character offsets.
  auto ranges = [&](const char* colour) {
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(tall->TextView()));
    GtkTextTag* tag = gtk_text_tag_table_lookup(gtk_text_buffer_get_tag_table(buffer), colour);
    std::vector<std::pair<int, int>> found;
    GtkTextIter at;
    gtk_text_buffer_get_start_iter(buffer, &at);
    while (tag) {
      if (!gtk_text_iter_starts_tag(&at, tag) && !(gtk_text_iter_is_start(&at) && gtk_text_iter_has_tag(&at, tag))) {
        if (!gtk_text_iter_forward_to_tag_toggle(&at, tag)) {
          break;
        }
        continue;
      }
      const int start = gtk_text_iter_get_offset(&at);
      gtk_text_iter_forward_to_tag_toggle(&at, tag);
      found.emplace_back(start, gtk_text_iter_get_offset(&at));
    }
    return found;
  };
  EXPECT_EQ(tall->SetTextColour(0x0000FF, 6, -1), 1);  // red from 6 to the end
  EXPECT_EQ(ranges("#ff0000"), (std::vector<std::pair<int, int>>{{6, 14}}));
  EXPECT_EQ(tall->SetTextColour(0x00FF00, 1, 5), 1);  // green, 5 units from 1
  EXPECT_EQ(ranges("#00ff00"), (std::vector<std::pair<int, int>>{{1, 6}}));
  EXPECT_EQ(tall->SetTextColour(0xFF0000, 12, 2), 1);  // blue: the two units of one character
  EXPECT_EQ(ranges("#0000ff"), (std::vector<std::pair<int, int>>{{12, 13}}));
  EXPECT_EQ(ranges("#ff0000"), (std::vector<std::pair<int, int>>{{6, 12}, {13, 14}}));
}

TEST_F(ToolkitGuiControls, WrappedLabelTakesTheHeightOfItsLines) {
  auto label = toolkit::Label::Make("one two three four five six seven eight nine ten eleven twelve thirteen");
  auto window = UiWindow::Make(application, "Label", "LabelTest");
  auto root = BoxLayout::Make(BoxLayout::kVertical);
  root->AddWidget(label, 0);
  window->SetRoot(root);
  ASSERT_TRUE(toolkit_test::ShowAndWait(*window));
  label->SetSize(300, 1);
  PangoLayout* layout = gtk_widget_create_pango_layout(label->Control(), nullptr);
  pango_layout_set_text(layout, "one two three four five six seven eight nine ten eleven twelve thirteen", -1);
  pango_layout_set_width(layout, 300 * PANGO_SCALE);
  pango_layout_set_wrap(layout, PANGO_WRAP_WORD);
  const int lines = pango_layout_get_line_count(layout);
  g_object_unref(layout);
  ASSERT_GT(lines, 1);
  const int lineHeight = window->Metrics().TextHeight();
  EXPECT_GE(label->Height(), lines * lineHeight);
  EXPECT_LT(label->Height(), (lines + 1) * lineHeight);
  EXPECT_EQ(label->MinHeight(), label->Height());
  EXPECT_LE(label->Width(), 300);
}

TEST_F(ToolkitGuiControls, TabSelectionsShowTheirPages) {
  Demo demo(application);
  ASSERT_TRUE(toolkit_test::ShowAndWait(*demo.window));
  std::size_t fits = demo.window->FitCount();
  demo.tab->SelectTab(5);
  EXPECT_EQ(demo.tab->CurrentIndex(), 0u);
  EXPECT_TRUE(gtk_widget_get_visible(demo.firstLabel->Control()));
  EXPECT_EQ(demo.window->FitCount(), fits);
  Drive({Click(demo, demo.Centre(demo.SecondTabHeader()))});
  ASSERT_TRUE(PumpUntil([&] { return demo.tab->CurrentIndex() == 1u; }));
  EXPECT_FALSE(gtk_widget_get_visible(demo.firstLabel->Control()));
  EXPECT_TRUE(gtk_widget_get_visible(demo.secondLabel->Control()));
  // The switch fits the window twice (no more: the allocations that follow
  // lay out without a fit of their own).
  EXPECT_EQ(demo.window->FitCount(), fits + 2);
  // Back by the program: the header follows the page shown.
  fits = demo.window->FitCount();
  demo.tab->SelectTab(0);
  EXPECT_EQ(demo.window->FitCount(), fits + 2);
  EXPECT_EQ(gtk_notebook_get_current_page(GTK_NOTEBOOK(demo.tab->Control())), 0);
  EXPECT_TRUE(gtk_widget_get_visible(demo.firstLabel->Control()));
  EXPECT_FALSE(gtk_widget_get_visible(demo.secondLabel->Control()));
}

// The controls of a page that was never shown are made hidden and shown at
// their page's first selection, by the user's click or by the program (a
// replay): both times they get their places, not a blank page. A window of
// a tab alone, whose fits after the switch change no size.
TEST_F(ToolkitGuiControls, APageShownForTheFirstTimeIsLaidOut) {
  for (const bool byClick : {true, false}) {
    SCOPED_TRACE(byClick ? "clicked" : "selected by the program");
    auto window = UiWindow::Make(application, "Pages", "PagesDemo");
    auto first = BoxLayout::Make(BoxLayout::kVertical);
    auto second = BoxLayout::Make(BoxLayout::kVertical);
    for (const auto& page : {first, second}) {
      page->SetHorizontalMargin(6);
      page->SetVerticalMargin(6);
    }
    auto firstButton = toolkit::PushButton::Make("First", "B1");
    auto secondLabel = toolkit::Label::Make("Second page");
    auto secondButton = toolkit::PushButton::Make("Second", "B2");
    first->AddWidget(firstButton, 0);
    second->AddWidget(secondLabel, 0);
    second->AddWidget(secondButton, 0);
    auto tab = toolkit::Tab::Make("T");
    tab->AddTab("First", first);
    tab->AddTab("Second", second);
    auto root = BoxLayout::Make(BoxLayout::kVertical);
    root->AddWidget(tab, 1);
    window->SetRoot(root);
    ASSERT_TRUE(toolkit_test::ShowAndWait(*window));
    ASSERT_TRUE(PumpUntil([&] { return LaidOut(*firstButton); }));
    if (byClick) {
      GtkNotebook* notebook = GTK_NOTEBOOK(tab->Control());
      GtkWidget* header = gtk_notebook_get_tab_label(notebook, gtk_notebook_get_nth_page(notebook, 1));
      int x = 0;
      int y = 0;
      gtk_widget_translate_coordinates(header, window->NativeWindow(), gtk_widget_get_allocated_width(header) / 2,
                                       gtk_widget_get_allocated_height(header) / 2, &x, &y);
      Drive({{"xdotool", "mousemove", "--window", Xid(*window), std::to_string(x), std::to_string(y), "click", "1"}});
    } else {
      tab->SelectTab(1);
    }
    ASSERT_TRUE(PumpUntil([&] { return tab->CurrentIndex() == 1u; }));
    EXPECT_TRUE(PumpUntil([&] { return LaidOut(*secondLabel) && LaidOut(*secondButton); }, std::chrono::seconds(5)))
        << gtk_widget_get_allocated_width(secondButton->Control()) << "x"
        << gtk_widget_get_allocated_height(secondButton->Control()) << " for " << secondButton->Width() << "x"
        << secondButton->Height();
    // GTK follows the page's later changes.
    secondButton->SetSize(secondButton->Width() + 20, secondButton->Height() + 10);
    EXPECT_TRUE(PumpUntil([&] { return LaidOut(*secondButton); }, std::chrono::seconds(5)));
    // And the first page comes back laid out.
    tab->SelectTab(0);
    EXPECT_TRUE(PumpUntil([&] { return LaidOut(*firstButton); }, std::chrono::seconds(5)));
  }
}

TEST_F(ToolkitGuiControls, ATabSizedBeforeItIsShownKeepsTheWindowsSize) {
  // Before the notebook has an allocation its chrome is its own minimum,
  // not the size the tab gave it: the window is not grown by the page's
  // area at each fit.
  auto window = UiWindow::Make(application, "Tab size", "TabSizeDemo");
  auto root = BoxLayout::Make(BoxLayout::kVertical);
  auto page = BoxLayout::Make(BoxLayout::kVertical);
  page->AddWidget(toolkit::PushButton::Make("Run", "B"), 0);
  auto tab = toolkit::Tab::Make("T");
  tab->AddTab("First", page);
  root->AddWidget(tab, 1);
  window->SetRoot(root);
  window->SetSize(400, 250);
  ASSERT_TRUE(toolkit_test::ShowAndWait(*window));
  EXPECT_LT(root->MinHeight(), 250);
  EXPECT_EQ(window->WindowWidth(), 400);
  EXPECT_EQ(window->WindowHeight(), 250);
}

// --- Record and replay, each in a child process of its own: the modes are
// the process's, decided from its environment at their first use.

std::string Case() {
  std::string name;
  platform::GetEnvironmentVariable("TOOLKIT_SCENARIO_CASE", name);
  return name;
}

std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Pumps GTK's loop for a while whatever happens (to show that something
// does not happen).
void PumpFor(std::chrono::milliseconds span) {
  const auto end = std::chrono::steady_clock::now() + span;
  PumpUntil([&] { return std::chrono::steady_clock::now() > end; });
}

// What the "record-click" child prints when its button's callback runs.
constexpr const char* kClickedMarker = "SCENARIO BUTTON CLICKED";

TEST_F(ToolkitGuiControls, ScenarioChild) {
  const std::string name = Case();
  if (name.empty()) {
    GTEST_SKIP() << "run by the scenario tests below";
  }
  Demo demo(application);
  if (name == "record") {
    ASSERT_TRUE(toolkit::UiRecorder::IsRecording());
    ASSERT_FALSE(toolkit::UiRecorder::IsReplaying());
    ASSERT_TRUE(toolkit_test::ShowAndWait(*demo.window));
    Drive({Click(demo, demo.Centre(demo.SecondTabHeader()))});
    ASSERT_TRUE(PumpUntil([&] { return demo.tab->CurrentIndex() == 1u; }));
    Drive({Click(demo, demo.Centre(demo.button->Control())), Click(demo, demo.Centre(demo.editor->Control())),
           {"xdotool", "type", "x#y"}, {"xdotool", "key", "Tab"}});
    PumpFor(std::chrono::seconds(120));  // killed by the test
    return;
  }
  if (name == "record-click") {
    // Stops after the click: the test kills the child as soon as it says so.
    demo.button->SetOnClick([] {
      std::printf("%s\n", kClickedMarker);
      std::fflush(stdout);
    });
    ASSERT_TRUE(toolkit_test::ShowAndWait(*demo.window));
    Drive({Click(demo, demo.Centre(demo.SecondTabHeader()))});
    ASSERT_TRUE(PumpUntil([&] { return demo.tab->CurrentIndex() == 1u; }));
    Drive({Click(demo, demo.Centre(demo.button->Control()))});
    PumpFor(std::chrono::seconds(120));  // killed by the test
    return;
  }
  ASSERT_EQ(toolkit::UiRecorder::IsRecording(), name == "both");
  ASSERT_EQ(toolkit::UiRecorder::IsReplaying(), name != "both");
  if (name == "disabled") {
    demo.button->SetEnabled(false);
  }
  demo.window->Show();
  if (name == "recorded") {
    ASSERT_TRUE(PumpUntil([&] {
      return demo.tab->CurrentIndex() == 1u && demo.clicks == 1 && demo.editor->GetText() == "x#y";
    }));
    EXPECT_TRUE(gtk_widget_get_visible(demo.secondLabel->Control()));
  } else if (name == "disabled") {
    PumpFor(std::chrono::milliseconds(400));
    EXPECT_EQ(demo.clicks, 0);
    std::thread([&] { EXPECT_TRUE(demo.window->Invoke([&] { demo.button->SetEnabled(true); })); }).detach();
    ASSERT_TRUE(PumpUntil([&] { return demo.clicks == 1; }));  // "abc" was used without a click
  } else if (name == "sync") {
    for (int point = 0; point < 2; ++point) {
      PumpFor(std::chrono::milliseconds(400));
      EXPECT_EQ(demo.clicks, 0);
      std::thread([&] { toolkit::UiRecorder::SyncPoint(*demo.window); }).join();
    }
    ASSERT_TRUE(PumpUntil([&] { return demo.clicks == 1; }));
  } else if (name == "closes") {
    EXPECT_EQ(toolkit::RunMessageLoop(), toolkit::kReplayNoLineResult);
    return;
  } else if (name == "unknown") {
    PumpFor(std::chrono::milliseconds(400));
    EXPECT_TRUE(gtk_widget_get_visible(demo.window->NativeWindow()));
  } else if (name == "both") {
    PumpFor(std::chrono::milliseconds(200));
  }
  PumpFor(std::chrono::milliseconds(300));
  EXPECT_LE(demo.clicks, 1);
  EXPECT_TRUE(gtk_widget_get_visible(demo.window->NativeWindow()));  // still open
  demo.window->Close(0);
}

class ToolkitGuiScenario : public ToolkitGuiControls {
 protected:
  void SetUp() override {
    ToolkitGuiControls::SetUp();
    if (!IsSkipped()) {
      ASSERT_FALSE(platform::MakePrivateTemporaryFolder("scenario-", folder));
    }
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    ToolkitGuiControls::TearDown();
  }
  std::vector<std::string> ChildEnvironment(const std::string& name, bool record) const {
    std::vector<std::string> environment = platform::CurrentEnvironment();
    environment.push_back("TOOLKIT_SCENARIO_CASE=" + name);
    environment.push_back("QMB_TVX_REC=" + folder);
    environment.push_back(std::string("QALRECORDCAPTURE=") + (record ? "1" : ""));
    return environment;
  }
  std::string Scenario() const { return folder + "/scenario.rec"; }
  std::string folder;
};

TEST_F(ToolkitGuiScenario, RecordingWritesEachActionAtOnceAndItsReplayGivesTheSameEndState) {
  platform::StartRequest request;
  request.argv = {"/proc/self/exe", "--gtest_filter=ToolkitGuiControls.ScenarioChild"};
  request.environment = ChildEnvironment("record", true);
  request.outputFile = folder + "/child.out";
  platform::StartedProcess child;
  ASSERT_FALSE(platform::StartProcess(request, child));
  const std::string expected = "T#0\nT#1\nB#0\nE#x#y\n";
  const bool written = PumpUntil([&] { return FileBytes(Scenario()) == expected; }, std::chrono::seconds(90));
  child.handle.Kill();  // SIGKILL: no normal end writes anything more
  std::optional<std::uint32_t> exitCode;
  child.handle.Wait(exitCode);
  EXPECT_TRUE(written) << FileBytes(*request.outputFile);
  EXPECT_EQ(FileBytes(Scenario()), expected);
  EXPECT_NE(FileBytes(*request.outputFile).find("Opening " + Scenario() + "\n"), std::string::npos);

  const toolkit_test::ToolResult replay =
      RunTool({"/proc/self/exe", "--gtest_filter=ToolkitGuiControls.ScenarioChild"},
              ChildEnvironment("recorded", false), std::chrono::seconds(120));
  EXPECT_EQ(replay.exitCode, 0u) << replay.output;
  EXPECT_NE(replay.output.find("[  PASSED  ] 1 test"), std::string::npos) << replay.output;
}

TEST_F(ToolkitGuiScenario, KilledRightAfterTheClickKeepsTheLinesRecordedSoFar) {
  platform::StartRequest request;
  request.argv = {"/proc/self/exe", "--gtest_filter=ToolkitGuiControls.ScenarioChild"};
  request.environment = ChildEnvironment("record-click", true);
  request.outputFile = folder + "/child.out";
  platform::StartedProcess child;
  ASSERT_FALSE(platform::StartProcess(request, child));
  // The button's callback runs after its line is recorded; the child is
  // killed as soon as it reports the click, without looking at the file.
  const bool clicked = PumpUntil(
      [&] { return FileBytes(*request.outputFile).find(kClickedMarker) != std::string::npos; },
      std::chrono::seconds(90));
  child.handle.Kill();  // SIGKILL: nothing at the end of the process writes more
  std::optional<std::uint32_t> exitCode;
  child.handle.Wait(exitCode);
  ASSERT_TRUE(clicked) << FileBytes(*request.outputFile);
  EXPECT_EQ(FileBytes(Scenario()), "T#0\nT#1\nB#0\n");
}

TEST_F(ToolkitGuiScenario, ReplayWaitsForReadyTargetsAndPointsAndClosesWithoutLines) {
  struct Run {
    std::string name;
    std::optional<std::string> scenario;  // none: no file
    bool record = false;
  };
  const std::vector<Run> runs = {
      {"disabled", "B#abc\nB#0\n"},
      {"sync", "SYNC_REPLAY1#\nB#0\n"},
      {"closes", std::nullopt},
      {"closes", "\n"},
      {"unknown", "Unknown#1\nB#0\n"},
      {"both", "B#0\n", true},
  };
  for (const Run& run : runs) {
    std::filesystem::remove(Scenario());
    if (run.scenario) {
      std::ofstream(Scenario(), std::ios::binary) << *run.scenario;
    }
    const toolkit_test::ToolResult child =
        RunTool({"/proc/self/exe", "--gtest_filter=ToolkitGuiControls.ScenarioChild"},
                ChildEnvironment(run.name, run.record), std::chrono::seconds(120));
    EXPECT_EQ(child.exitCode, 0u) << run.name << ": " << child.output;
    EXPECT_NE(child.output.find("[  PASSED  ] 1 test"), std::string::npos) << run.name << ": " << child.output;
    if (run.record) {
      // Recorded, not replayed: the file now holds the tab's first selection.
      EXPECT_EQ(FileBytes(Scenario()), "T#0\n");
    }
  }
}

}  // namespace
