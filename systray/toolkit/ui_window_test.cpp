#include "systray/toolkit/ui_window.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "systray/toolkit/box_layout.h"
#include "systray/toolkit/gui_test_support.h"
#include "systray/toolkit/layout_test_support.h"
#include "systray/toolkit/message_loop.h"
#include "systray/toolkit/tab.h"

// GTK, GLib, fontconfig and their friends keep caches for the life of the
// process and do not free them at exit; those are not leaks of the toolkit.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libgtk-3.so\nleak:libgdk-3.so\nleak:libglib-2.0.so\nleak:libgobject-2.0.so\n"
         "leak:libgio-2.0.so\nleak:libfontconfig.so\nleak:libpango\nleak:libcairo.so\n"
         "leak:libatk\nleak:libX11.so\nleak:libxkbcommon.so\nleak:libepoxy.so\nleak:libharfbuzz\n";
}

namespace {

using toolkit::BoxLayout;
using toolkit::UiApplication;
using toolkit::UiWindow;
using toolkit_test::PumpUntil;
using toolkit_test::RunTool;
using toolkit_test::TestControl;
using toolkit_test::Xid;

// Window tests need a display: they run under tools/gui-run.sh (label gui).
class ToolkitGui : public toolkit_test::GtkTest {
 protected:
  void TearDown() override {
    UiWindow::SetReplayStepHandler(nullptr);
    GtkTest::TearDown();
  }

  // A window whose root is a column holding one stand-in control.
  std::shared_ptr<UiWindow> MakeWindow(const std::string& className, std::shared_ptr<TestControl> control,
                                       std::shared_ptr<BoxLayout>* rootOut = nullptr) {
    auto window = UiWindow::Make(application, "Toolkit " + className, className);
    auto root = BoxLayout::Make(BoxLayout::kVertical);
    root->AddWidget(control, 1);
    window->SetRoot(root);
    if (rootOut) {
      *rootOut = root;
    }
    return window;
  }

  // Runs the loop with a safety net: a loop that nothing ends gives -1000.
  static int RunLoopWithLimit() {
    const guint limit = g_timeout_add_seconds(
        60, [](gpointer) -> gboolean {
          toolkit::PostQuitMessage(-1000);
          return G_SOURCE_REMOVE;
        },
        nullptr);
    const int result = toolkit::RunMessageLoop();
    if (result != -1000) {
      g_source_remove(limit);
    }
    return result;
  }

};

std::string Property(const UiWindow& window, const char* name) {
  return RunTool({"xprop", "-id", Xid(window), name}).output;
}

TEST_F(ToolkitGui, RootLargerThanTheClientAreaGrowsTheWindowByTheShortfall) {
  auto control = TestControl::Make(TestControl::Kind::kButton, 700, 520);
  auto window = MakeWindow("FitTest", control);
  // 640 x 480 at first: 60 and 40 short.
  EXPECT_EQ(window->WindowWidth(), 700);
  EXPECT_EQ(window->WindowHeight(), 520);
  ASSERT_TRUE(toolkit_test::ShowAndWait(*window));

  const std::string info = RunTool({"xwininfo", "-id", Xid(*window)}).output;
  EXPECT_NE(info.find("Width: 700\n"), std::string::npos) << info;
  EXPECT_NE(info.find("Height: 520\n"), std::string::npos) << info;
  EXPECT_NE(Property(*window, "WM_NORMAL_HINTS").find("program specified minimum size: 700 by 520"),
            std::string::npos);
  // The control fills the client area from its corner.
  EXPECT_EQ(control->X(), 0);
  EXPECT_EQ(control->Y(), 0);
  EXPECT_EQ(control->Width(), 700);
  EXPECT_EQ(control->Height(), 520);
  GtkAllocation allocation;
  gtk_widget_get_allocation(control->Control(), &allocation);
  EXPECT_EQ(allocation.width, 700);
  EXPECT_EQ(allocation.height, 520);
}

// A control that always wants 10 pixels more than it was given: a window
// that fitted it without a bound would grow for ever.
class GreedyControl : public TestControl {
 public:
  void ComputeMinSize() override { minWidth_ = Width() + 10; }
};

TEST_F(ToolkitGui, FittingStopsAfterABoundedNumberOfGrowthSteps) {
  auto control = std::make_shared<GreedyControl>();
  auto window = MakeWindow("GreedyTest", control);
  window->Show();
  // No resize is asked for once the steps are used up: the stored size and
  // the size GTK gave meet, and the control is laid out in that area.
  ASSERT_TRUE(PumpUntil([&] {
    return gtk_widget_get_mapped(window->NativeWindow()) &&
           gtk_widget_get_allocated_width(window->ClientArea()) == window->WindowWidth();
  })) << window->WindowWidth() << " " << window->ClientWidth() << " allocated "
      << gtk_widget_get_allocated_width(window->ClientArea()) << " mapped "
      << gtk_widget_get_mapped(window->NativeWindow());
  EXPECT_GT(window->WindowWidth(), UiWindow::kInitialWidth);
  // A few growths before the window is on the screen (Show fits twice, the
  // first allocation comes before the mapping), at most the bound after.
  EXPECT_LE(window->WindowWidth(), UiWindow::kInitialWidth + 10 * (4 + UiWindow::kMaxGrowthSteps));
  EXPECT_EQ(control->Width(), window->ClientWidth());
  const std::string info = RunTool({"xwininfo", "-id", Xid(*window)}).output;
  EXPECT_NE(info.find("Width: " + std::to_string(window->WindowWidth()) + "\n"), std::string::npos) << info;
}

TEST_F(ToolkitGui, SizeAndResizeFollowTheLayout) {
  auto control = TestControl::Make(TestControl::Kind::kButton, 100, 50);
  auto window = MakeWindow("SizeTest", control);
  window->SetSize(400, 300);
  window->CenterOnScreen();
  ASSERT_TRUE(toolkit_test::ShowAndWait(*window));
  EXPECT_EQ(control->Width(), 400);
  EXPECT_EQ(control->Height(), 300);
  // The screen is 1280 x 1024: centred at ((1280 - 400) >> 1, (1024 - 300) >> 1).
  const std::string info = RunTool({"xwininfo", "-id", Xid(*window)}).output;
  EXPECT_NE(info.find("Absolute upper-left X:  440\n"), std::string::npos) << info;
  EXPECT_NE(info.find("Absolute upper-left Y:  362\n"), std::string::npos) << info;

  // Resized from outside (as a user drags it): the layout follows.
  RunTool({"xdotool", "windowsize", Xid(*window), "500", "350"});
  ASSERT_TRUE(PumpUntil([&] { return control->Width() == 500 && control->Height() == 350; }));
  EXPECT_EQ(window->ClientWidth(), 500);

  // Not resizable: the window manager is told to keep its size.
  window->SetResizable(false);
  // The hints reach the X server a little later on a loaded machine.
  std::string hints;
  PumpUntil([&] {
    hints = Property(*window, "WM_NORMAL_HINTS");
    return hints.find("maximum size") != std::string::npos;
  });
  EXPECT_NE(hints.find("program specified maximum size: 500 by 350"), std::string::npos) << hints;
  EXPECT_NE(hints.find("program specified minimum size: 100 by 50"), std::string::npos) << hints;
}

// The same with a tab at the root, as the Options window has: a resize lays
// out the whole tree again, the notebook and its page's controls included.
TEST_F(ToolkitGui, AResizeLaysOutATabAndItsPage) {
  auto control = TestControl::Make(TestControl::Kind::kButton, 100, 50);
  auto page = BoxLayout::Make(BoxLayout::kVertical);
  page->AddWidget(control, 1);
  auto tab = toolkit::Tab::Make("tabResize");
  tab->AddTab("Page", page);
  auto window = UiWindow::Make(application, "Toolkit TabResize", "TabResize");
  auto root = BoxLayout::Make(BoxLayout::kVertical);
  root->AddWidget(tab, 1);
  window->SetRoot(root);
  window->SetSize(400, 300);
  ASSERT_TRUE(toolkit_test::ShowAndWait(*window));
  // The notebook fills the client area, the page's control fills the page.
  const auto laidOutAt = [&](int width, int height) {
    return tab->Width() == width && tab->Height() == height &&
           gtk_widget_get_allocated_width(tab->Control()) == width &&
           gtk_widget_get_allocated_height(tab->Control()) == height &&
           gtk_widget_get_allocated_width(tab->PageContainer(0)) == control->Width() &&
           gtk_widget_get_allocated_height(tab->PageContainer(0)) == control->Height() &&
           toolkit_test::LaidOut(*control);
  };
  ASSERT_TRUE(PumpUntil([&] { return laidOutAt(400, 300); }));
  const int chromeWidth = 400 - control->Width();
  const int chromeHeight = 300 - control->Height();
  RunTool({"xdotool", "windowsize", Xid(*window), "600", "450"});
  EXPECT_TRUE(PumpUntil([&] { return laidOutAt(600, 450); }, std::chrono::seconds(20)))
      << "tab " << tab->Width() << "x" << tab->Height() << " notebook "
      << gtk_widget_get_allocated_width(tab->Control()) << "x" << gtk_widget_get_allocated_height(tab->Control())
      << " control " << control->Width() << "x" << control->Height();
  EXPECT_EQ(control->Width(), 600 - chromeWidth);
  EXPECT_EQ(control->Height(), 450 - chromeHeight);
}

TEST_F(ToolkitGui, WindowClassNamesComeFromTheCounterWhenEmpty) {
  // Every other test names its class, so these are the process's first two
  // generated names.
  auto first = UiWindow::Make(application, "First", "");
  auto second = UiWindow::Make(application, "Second", "");
  EXPECT_EQ(first->ClassName(), "UIClass1");
  EXPECT_EQ(second->ClassName(), "UIClass2");
  auto third = UiWindow::Make(application, "Third", "SharedClass");
  auto fourth = UiWindow::Make(application, "Fourth", "SharedClass");
  for (const auto& window : {first, second, third, fourth}) {
    window->SetRoot(BoxLayout::Make(BoxLayout::kHorizontal));
    ASSERT_TRUE(toolkit_test::ShowAndWait(*window));
  }
  EXPECT_NE(Property(*first, "WM_CLASS").find("= \"UIClass1\", \"UIClass1\""), std::string::npos);
  EXPECT_NE(Property(*second, "WM_CLASS").find("= \"UIClass2\", \"UIClass2\""), std::string::npos);
  for (const auto& window : {third, fourth}) {
    EXPECT_NE(Property(*window, "WM_CLASS").find("= \"SharedClass\", \"SharedClass\""), std::string::npos);
    EXPECT_NE(RunTool({"xwininfo", "-id", Xid(*window)}).output.find("Map State: IsViewable"), std::string::npos);
  }
  EXPECT_NE(Property(*fourth, "WM_NAME").find("\"Fourth\""), std::string::npos);
}

TEST_F(ToolkitGui, CloseButtonEndsTheLoopWithZeroAndDestroysTheControls) {
  auto control = TestControl::Make(TestControl::Kind::kButton, 50, 20);
  std::shared_ptr<BoxLayout> root;
  auto window = MakeWindow("CloseTest", control, &root);
  ASSERT_TRUE(toolkit_test::ShowAndWait(*window));
  // What a window manager's close button sends. (xdotool's windowclose
  // destroys the X window under the program instead, which GDK takes for a
  // fatal X error when a redraw is on its way.)
  auto closer = toolkit_test::StartTool(
      {"python3", std::string(TEST_SOURCE_DIR) + "/systray/toolkit/close_window.py", Xid(*window)});
  EXPECT_EQ(RunLoopWithLimit(), 0);
  EXPECT_EQ(control->destroys, 1);
  EXPECT_EQ(control->Control(), nullptr);
  EXPECT_EQ(window->Root(), nullptr);
  EXPECT_EQ(window->NativeWindow(), nullptr);
  std::optional<std::uint32_t> code;
  closer.Wait(code);
}

TEST_F(ToolkitGui, CloseEndsTheLoopWithItsResult) {
  auto window = MakeWindow("ResultTest", TestControl::Make(TestControl::Kind::kButton, 50, 20));
  ASSERT_TRUE(toolkit_test::ShowAndWait(*window));
  g_idle_add(
      [](gpointer data) -> gboolean {
        static_cast<UiWindow*>(data)->Close(7);
        return G_SOURCE_REMOVE;
      },
      window.get());
  EXPECT_EQ(RunLoopWithLimit(), 7);
  EXPECT_EQ(window->Result(), 7);
  // Closed before the loop runs: the loop ends at once with the result.
  auto early = MakeWindow("EarlyTest", TestControl::Make(TestControl::Kind::kButton, 50, 20));
  early->Close(3);
  EXPECT_EQ(RunLoopWithLimit(), 3);
}

TEST_F(ToolkitGui, ClicksReachTheListenerOfTheirCommandId) {
  auto first = TestControl::Make(TestControl::Kind::kButton, 120, 40, "First");
  std::shared_ptr<BoxLayout> root;
  auto window = MakeWindow("CommandTest", first, &root);
  ASSERT_TRUE(toolkit_test::ShowAndWait(*window));
  EXPECT_EQ(first->commandId, 1024);

  auto click = [&](int x, int y) {
    RunTool({"xdotool", "mousemove", "--window", Xid(*window), std::to_string(x), std::to_string(y), "click", "1"});
  };
  click(20, 20);
  ASSERT_TRUE(PumpUntil([&] { return first->codes.size() == 1; }));
  EXPECT_EQ(first->codes[0], toolkit::kClickedCode);

  // Released: the control's clicks reach no one, and the next id is 1025.
  window->ReleaseCommandId(1024);
  auto second = TestControl::Make(TestControl::Kind::kButton, 120, 40, "Second");
  root->AddWidget(second, 0);
  EXPECT_EQ(second->commandId, 1025);
  EXPECT_EQ(second->creates, 1);
  // Mapped first, allocated a little later on a loaded machine.
  GtkAllocation at;
  EXPECT_TRUE(PumpUntil([&] {
    gtk_widget_get_allocation(second->Control(), &at);
    return gtk_widget_get_mapped(second->Control()) && at.y == first->Height();
  }));
  EXPECT_EQ(at.y, first->Height());
  click(20, 20);
  click(at.x + 20, at.y + 20);
  ASSERT_TRUE(PumpUntil([&] { return second->codes.size() == 1; }));
  EXPECT_EQ(first->codes.size(), 1u);
}

TEST_F(ToolkitGui, TabSwitchesAndLabelColoursReachTheirItems) {
  auto tab = TestControl::Make(TestControl::Kind::kTab, 200, 100);
  auto label = TestControl::Make(TestControl::Kind::kLabel, 200, 30, "Coloured text");
  std::shared_ptr<BoxLayout> root;
  auto window = MakeWindow("RoutingTest", tab, &root);
  root->AddWidget(label, 0);
  ASSERT_TRUE(toolkit_test::ShowAndWait(*window));

  gtk_notebook_set_current_page(GTK_NOTEBOOK(tab->Control()), 1);
  ASSERT_FALSE(tab->selected.empty());
  EXPECT_EQ(tab->selected.back(), 1u);
  EXPECT_EQ(gtk_notebook_get_current_page(GTK_NOTEBOOK(tab->Control())), 1);

  ASSERT_TRUE(PumpUntil([&] { return label->colourQueries > 0; }));
  PangoAttrList* attributes = gtk_label_get_attributes(GTK_LABEL(label->Control()));
  ASSERT_NE(attributes, nullptr);
  PangoAttrIterator* iterator = pango_attr_list_get_iterator(attributes);
  auto* colour = reinterpret_cast<PangoAttrColor*>(pango_attr_iterator_get(iterator, PANGO_ATTR_FOREGROUND));
  ASSERT_NE(colour, nullptr);
  EXPECT_EQ(colour->color.red, 200 * 257);
  EXPECT_EQ(colour->color.green, 16 * 257);
  EXPECT_EQ(colour->color.blue, 32 * 257);
  pango_attr_iterator_destroy(iterator);

  // Unregistered: the label is asked no more.
  window->UnregisterLabel(label->Control());
  const int queries = label->colourQueries;
  gtk_widget_queue_draw(label->Control());
  PumpUntil([] { return true; });
  EXPECT_EQ(label->colourQueries, queries);

  // A screenshot of the window for the eye, once it has been drawn again.
  int draws = 0;
  const gulong drawn = g_signal_connect_after(window->NativeWindow(), "draw",
                                              G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer count) -> gboolean {
                                                ++*static_cast<int*>(count);
                                                return FALSE;
                                              }),
                                              &draws);
  gtk_widget_queue_draw(window->NativeWindow());
  ASSERT_TRUE(PumpUntil([&] { return draws > 0; }));
  g_signal_handler_disconnect(window->NativeWindow(), drawn);
  gdk_display_sync(gdk_display_get_default());
  const std::string shot = std::string(TEST_BINARY_DIR) + "/toolkit_window.png";
  const auto saved = RunTool({"import", "-window", Xid(*window), shot});
  EXPECT_EQ(saved.exitCode, 0u) << saved.output;
  EXPECT_TRUE(std::filesystem::exists(shot));
}

TEST_F(ToolkitGui, CallsFromAnotherThreadRunOnTheGtkThreadUntilTheWindowCloses) {
  auto window = MakeWindow("ThreadTest", TestControl::Make(TestControl::Kind::kButton, 50, 20));
  ASSERT_TRUE(toolkit_test::ShowAndWait(*window));
  const std::thread::id gtkThread = std::this_thread::get_id();
  constexpr int kCalls = 50;
  std::atomic<int> ran{0};
  std::atomic<int> onGtkThread{0};
  std::atomic<int> answered{0};
  std::atomic<int> replaySteps{0};
  UiWindow::SetReplayStepHandler([&](UiWindow& stepped) {
    if (&stepped == window.get() && std::this_thread::get_id() == gtkThread) {
      ++replaySteps;
    }
  });
  std::thread caller([&] {
    for (int i = 0; i < kCalls; ++i) {
      const bool done = window->Invoke([&] {
        ++ran;
        if (std::this_thread::get_id() == gtkThread) {
          ++onGtkThread;
        }
      });
      answered += done ? 1 : 0;
    }
    EXPECT_TRUE(window->PostReplayStep());
    // The last call closes the window from the GTK thread.
    EXPECT_TRUE(window->Invoke([&] { window->Close(5); }));
  });
  EXPECT_EQ(RunLoopWithLimit(), 5);
  caller.join();
  EXPECT_EQ(ran, kCalls);
  EXPECT_EQ(onGtkThread, kCalls);
  EXPECT_EQ(answered, kCalls);
  EXPECT_EQ(replaySteps, 1);

  // After the close: every call fails at once, and the closure never runs.
  auto late = std::async(std::launch::async, [&] {
    return std::make_pair(window->Invoke([&] { ++ran; }), window->PostReplayStep());
  });
  ASSERT_EQ(late.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const auto [invoked, posted] = late.get();
  EXPECT_FALSE(invoked);
  EXPECT_FALSE(posted);
  EXPECT_EQ(ran, kCalls);
}

TEST_F(ToolkitGui, ACallWaitingWhenTheWindowClosesFails) {
  auto window = MakeWindow("PendingTest", TestControl::Make(TestControl::Kind::kButton, 50, 20));
  ASSERT_TRUE(toolkit_test::ShowAndWait(*window));
  std::atomic<bool> ran{false};
  auto call = std::async(std::launch::async, [&] { return window->Invoke([&] { ran = true; }); });
  // The call is queued on GTK's loop, which this thread does not turn yet.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (window->PendingCallCount() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(window->PendingCallCount(), 1u);
  window->Close(0);
  ASSERT_EQ(call.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_FALSE(call.get());
  PumpUntil([] { return true; });
  EXPECT_FALSE(ran);
}

TEST_F(ToolkitGui, InterfaceFontGivesTheSameDialogUnitsOnEveryRun) {
  auto window = UiWindow::Make(application, "Font", "FontTest");
  const toolkit::FontMetrics& font = window->Metrics();
  const char* family = pango_font_description_get_family(window->Font());
  std::cout << "interface font: " << (family ? family : "?") << " "
            << pango_font_description_get_size(window->Font()) / PANGO_SCALE << ", height " << font.TextHeight()
            << ", letters " << font.TextWidth(toolkit::kAverageWidthLetters) << ", average "
            << toolkit::AverageCharWidth(font) << ", 50x14 dialog units " << toolkit::DluToPixelsX(font, 50) << "x"
            << toolkit::DluToPixelsY(font, 14) << "\n";
  // "Sans 10" (DejaVu Sans) at 96 dpi, GTK's default interface font without
  // a settings daemon.
  EXPECT_EQ(font.TextHeight(), 17);
  EXPECT_EQ(toolkit::AverageCharWidth(font), 8);
  EXPECT_EQ(toolkit::DluToPixelsX(font, 50), 100);
  EXPECT_EQ(toolkit::DluToPixelsY(font, 14), 29);
}

}  // namespace

namespace {

TEST(UiWindowWithoutDisplay, ActsOnNothingAndRefusesCalls) {
  if (toolkit_test::HaveDisplay()) {
    GTEST_SKIP() << "runs without a display";
  }
  const auto application = UiApplication::Make();
  ASSERT_FALSE(application->HasDisplay());
  const auto window = UiWindow::Make(application, "No display", "NoDisplayTest");
  EXPECT_EQ(window->NativeWindow(), nullptr);
  EXPECT_EQ(window->ClientArea(), nullptr);
  const auto root = BoxLayout::Make(BoxLayout::kVertical);
  const auto item = toolkit_test::FakeItem::Make(700, 20);
  root->AddWidget(item, 1);
  window->SetRoot(root);
  EXPECT_EQ(item->creates, 1);
  EXPECT_EQ(window->WindowWidth(), 700);  // the stored sizes still follow the root
  window->SetResizable(false);
  window->SetSize(800, 600);
  window->CenterOnScreen();
  window->Show();
  EXPECT_EQ(item->Width(), 800);
  auto calls = std::async(std::launch::async, [&] {
    return std::make_pair(window->Invoke([] {}), window->PostReplayStep());
  });
  ASSERT_EQ(calls.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const auto [invoked, posted] = calls.get();
  EXPECT_FALSE(invoked);
  EXPECT_FALSE(posted);
  // With no native window to destroy, nothing drops the root: the cycle
  // window - root - window stays until the root is taken away.
  window->SetRoot(nullptr);
  EXPECT_EQ(item->destroys, 1);
}

TEST_F(ToolkitGui, ANewRootReplacesTheOldOneWhoseControlsGo) {
  auto first = TestControl::Make(TestControl::Kind::kButton, 50, 20, "First");
  auto window = MakeWindow("RootTest", first);
  const auto oldRoot = window->Root();
  ASSERT_EQ(first->creates, 1);
  auto second = TestControl::Make(TestControl::Kind::kButton, 60, 30, "Second");
  auto root = BoxLayout::Make(BoxLayout::kHorizontal);
  root->AddWidget(second, 1);
  window->SetRoot(root);
  EXPECT_EQ(first->destroys, 1);
  EXPECT_EQ(first->Control(), nullptr);
  EXPECT_EQ(second->creates, 1);
  EXPECT_NE(second->Control(), nullptr);
  window->SetRoot(root);  // the same root: nothing happens
  EXPECT_EQ(second->creates, 1);
  EXPECT_EQ(second->destroys, 0);
  EXPECT_NE(window->Root(), oldRoot);
}

}  // namespace
