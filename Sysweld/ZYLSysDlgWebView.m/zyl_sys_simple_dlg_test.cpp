/*
 * Checks the login window and its helpers against a scripted fake browser: address and DPI
 * conversion, the private data folder, and a panel's life from creation to deletion. A panel test
 * creates a dialog, asks for its window, navigates, then compares what the fake recorded with what
 * the dialog reports. The fake's script is shared between the test's thread and the panel UI
 * thread, so tests read it under its mutex or through WindowOf. Callers that block run on threads
 * of their own, and a test waits for the first load before it disturbs them. The last test runs
 * the real engine in a child process.
 */
#include "Sysweld/ZYLSysDlgWebView.m/zyl_sys_simple_dlg.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "Sysweld/ZYLSysDlgWebView.m/zyl_sys_dlg_webview_env.h"
#include "Sysweld/ZYLSysDlgWebView.m/zyl_sys_dpi.h"
#include "Sysweld/ZYLSysDlgWebView.m/zyl_sys_panel_host.h"
#include "Sysweld/ZYLSysDlgWebView.m/zyl_sys_panel_fake_test_support.h"
#include "platform/browser_host_fake_test_support.h"

namespace {

using namespace std::chrono_literals;
using panel_testing::DataRoot;
using panel_testing::PanelFake;
using panel_testing::Scratch;
using platform::BrowserBackend;
using platform::browser_testing::FakeBrowserBackend;
using platform::browser_testing::FakeScript;

TEST(SimpleDlgUrl, LocalPathsBecomeFileUrlsOthersStayAsGiven) {
  const struct {
    const char* given;
    const char* stored;
  } cases[] = {
      {"/srv/p/login.htm", "file:///srv/p/login.htm"},
      {"C:\\pages\\login.htm", "file://C:/pages/login.htm"},
      {"https://idp.example/cas/login?service=x", "https://idp.example/cas/login?service=x"},
      {"http://127.0.0.1:8080/a", "http://127.0.0.1:8080/a"},
      {"file:///already/there.htm", "file:///already/there.htm"},
      {"about:blank", "about:blank"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(SimpleDlg::NormaliseUrl(c.given), c.stored) << c.given;
}

TEST(DpiHelpers, AnswersOfAPerMonitorAwareProcess) {
  EXPECT_TRUE(ZYLSysAreDpiAwarenessContextsEqual(-4, -4));
  EXPECT_FALSE(ZYLSysAreDpiAwarenessContextsEqual(-3, -4));
  EXPECT_EQ(ZYLSysGetDpiAwarenessContextForProcess(nullptr), kZYLSysDpiPerMonitorAwareV2);
  // The setter answers with the context that was in force before the call. Asking again on the
  // next line shows that the requested system-aware context was not taken over.
  EXPECT_EQ(ZYLSysSetThreadDpiAwarenessContext(kZYLSysDpiSystemAware), kZYLSysDpiPerMonitorAwareV2);
  EXPECT_EQ(ZYLSysGetDpiAwarenessContextForProcess(nullptr), kZYLSysDpiPerMonitorAwareV2);  // no effect
  EXPECT_EQ(ZYLSysGetProcessDpiAwareness(), 2);
  // Scaling is value × dpi / 96, rounded to the nearest whole number: 665 at 144 is 997.5 and
  // gives 998, 619 at 120 is 773.75 and gives 774. Negative values scale too, and zero stays zero.
  const struct {
    int value;
    unsigned dpi;
    int scaled;
  } cases[] = {{665, 96, 665}, {619, 96, 619}, {665, 144, 998}, {619, 120, 774}, {0, 192, 0}, {-10, 144, -15}};
  for (const auto& c : cases) EXPECT_EQ(ZYLSysScaleForDpi(c.value, c.dpi), c.scaled) << c.value << " @ " << c.dpi;
}

TEST(DlgWebViewEnv, SubFoldersAndLanguageTags) {
  EXPECT_EQ(DlgWebViewEnv::UserDataSubFolder(-4), "AWARE_PM2/");
  EXPECT_EQ(DlgWebViewEnv::UserDataSubFolder(-3), "AWARE_PM/");
  EXPECT_EQ(DlgWebViewEnv::UserDataSubFolder(-1), "AWARE/");
  EXPECT_EQ(DlgWebViewEnv::UserDataSubFolder(-2), "AWARE/");
  // A tag is the locale up to its first '.' or '@' with '_' written as '-': "sr_RS.UTF-8@latin" is
  // cut to "sr_RS" and becomes "sr-RS". Locales that name no language ("C", "POSIX") and malformed
  // ones (an empty part, or characters such as ';') give an empty tag instead of a partial one.
  const struct {
    const char* locale;
    const char* tag;
  } cases[] = {{"en_US.UTF-8", "en-US"}, {"de_DE@euro", "de-DE"}, {"fr", "fr"},          {"C", ""},
               {"POSIX", ""},            {"", ""},                {"C.UTF-8", ""},         {"en_US;rm -rf", ""},
               {"_US", ""},              {"en__US", ""},          {"sr_RS.UTF-8@latin", "sr-RS"}};
  for (const auto& c : cases) EXPECT_EQ(DlgWebViewEnv::LanguageTag(c.locale), c.tag) << c.locale;
}

TEST(DlgWebViewEnv, UserDataFolderIsPrivateAndAPlantedOneIsRefused) {
  Scratch scratch;
  std::string folder;
  std::string cookies;
  ASSERT_EQ(DlgWebViewEnv::PrepareUserDataFolder(scratch.path + "/a/VqTempWebview2/", "AWARE_PM2/", folder, cookies),
            S_OK);
  // The folder comes back without the trailing slash that both inputs carry.
  EXPECT_EQ(folder, scratch.path + "/a/VqTempWebview2/AWARE_PM2");
  struct stat st {};
  // lstat describes the entry itself and does not follow a link, so the mode checked belongs to
  // what really stands at that path. The 07777 mask keeps the set-id and sticky bits in the
  // comparison along with the permissions.
  ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::lstat((scratch.path + "/a/VqTempWebview2").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::lstat(cookies.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // A second preparation keeps what is there and tightens a loosened file.
  ASSERT_EQ(::chmod(cookies.c_str(), 0644), 0);
  ASSERT_EQ(DlgWebViewEnv::PrepareUserDataFolder(scratch.path + "/a/VqTempWebview2/", "AWARE_PM2/", folder, cookies),
            S_OK);
  ASSERT_EQ(::lstat(cookies.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // A link planted in the folder's place, and a link in the cookie store's.
  std::filesystem::create_directories(scratch.path + "/elsewhere");
  std::filesystem::create_directories(scratch.path + "/b");
  std::filesystem::create_directory_symlink(scratch.path + "/elsewhere", scratch.path + "/b/VqTempWebview2");
  // The path is handed over with its trailing slash. Path resolution follows a link that is
  // written with a slash after it, so the refusal has to hold for this spelling as well.
  EXPECT_LT(DlgWebViewEnv::PrepareUserDataFolder(scratch.path + "/b/VqTempWebview2/", "AWARE_PM2/", folder, cookies),
            0);
  // Refusing is not enough: nothing may have been created through the link before the error was
  // returned.
  EXPECT_FALSE(std::filesystem::exists(scratch.path + "/elsewhere/AWARE_PM2"));
  std::filesystem::create_directories(scratch.path + "/c/VqTempWebview2/AWARE_PM2");
  // The link's target does not exist, so a plain creating open would follow the link and make the
  // file there. The check after the call shows that this did not happen.
  std::filesystem::create_symlink(scratch.path + "/elsewhere/stolen", scratch.path + "/c/VqTempWebview2/AWARE_PM2/cookies.sqlite");
  EXPECT_LT(DlgWebViewEnv::PrepareUserDataFolder(scratch.path + "/c/VqTempWebview2/", "AWARE_PM2/", folder, cookies),
            0);
  EXPECT_FALSE(std::filesystem::exists(scratch.path + "/elsewhere/stolen"));
  // Only root may give a folder to another user, so this case is skipped in ordinary runs.
  if (::geteuid() == 0) {
    // Another user's folder.
    std::filesystem::create_directories(scratch.path + "/d/VqTempWebview2");
    ASSERT_EQ(::chown((scratch.path + "/d/VqTempWebview2").c_str(), 65534, 65534), 0);
    EXPECT_LT(DlgWebViewEnv::PrepareUserDataFolder(scratch.path + "/d/VqTempWebview2/", "AWARE_PM2/", folder, cookies),
              0);
  }
}

TEST_F(PanelFake, InstalledWhenTheEngineStartsWithThePrivateFolderAndTheLanguage) {
  ::setenv("LANG", "de_DE.UTF-8", 1);
  EXPECT_TRUE(DlgWebView::IsWebView2Installed());
  EXPECT_TRUE(DlgWebView::IsWebView2Installed());  // settled
  QALUnicodeString version;
  EXPECT_EQ(DlgWebView::GetWebViewVersion(version), S_OK);
  EXPECT_EQ(version.ToStdString(), "2.50.6");
  const std::lock_guard<std::mutex> lock(script_->mutex);
  // Two installed checks and the version query share one engine start; a second start would make
  // this 2.
  EXPECT_EQ(script_->contextStartCount, 1);
  EXPECT_EQ(script_->context.language, "de-DE");
  EXPECT_EQ(script_->context.dataFolder, DataRoot().path + "/VqTempWebview2/AWARE_PM2");
  EXPECT_EQ(script_->context.cookieFile, DataRoot().path + "/VqTempWebview2/AWARE_PM2/cookies.sqlite");
}

TEST_F(PanelFake, WithoutDisplayNotInstalledAtOnceAndNoThreadLeft) {
  // Set before the first installed check, because that check starts the engine and its answer is
  // then kept.
  script_->displayOpens = false;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(DlgWebView::IsWebView2Installed());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_FALSE(ZYLSysPanelHost().Alive());
  // With no UI thread to ask, the DPI falls back to 96, which leaves sizes unscaled.
  EXPECT_EQ(ZYLSysGetDpiForWindow(0), 96u);
  SimpleDlg* dlg = SimpleDlg::Create(0);
  EXPECT_EQ(dlg->RequestWindow(true), E_FAIL);
  EXPECT_EQ(dlg->ShowModal(), E_FAIL);  // never waits
  DeleteSimpleDlg(dlg);
}

TEST_F(PanelFake, TheLoginWindowItsSizeCentreStylesAndNavigation) {
  // At 96 DPI the scale is 1, so the default 665 × 619 can be compared directly.
  script_->textDpi = 96;
  SimpleDlg* dlg = SimpleDlg::Create(0);
  ASSERT_EQ(dlg->RequestWindow(true), S_OK);
  EXPECT_EQ(dlg->InitStatus(), -1);
  auto window = WindowOf(dlg);
  EXPECT_EQ(window.spec.title, "Login Panel");
  EXPECT_EQ(window.spec.width, 665);
  EXPECT_EQ(window.spec.height, 619);
  EXPECT_FALSE(window.visible);  // created hidden
  // A marker value tells a getter that wrote the style from one that left the variable alone; it
  // is set again before the call with an unknown index.
  std::uint32_t style = 0x1234;
  dlg->GetDlgStyle(&style, kSimpleDlgStyleIndex);
  EXPECT_EQ(style, 0xCF0000u);
  dlg->GetDlgStyle(&style, kSimpleDlgExStyleIndex);
  EXPECT_EQ(style, 0x200u);
  style = 0x1234;
  dlg->GetDlgStyle(&style, -21);
  EXPECT_EQ(style, 0x1234u);  // other indexes untouched
  EXPECT_EQ(dlg->SetDlgStyle(kSimpleDlgTopmost, kSimpleDlgExStyleIndex), S_OK);
  EXPECT_TRUE(WindowOf(dlg).keepAbove);

  dlg->SetURL(QALUnicodeString::FromUTF8("/srv/p/login.htm"));
  // The address is normalised when it is set, so it can be read back in its final form before any
  // navigation.
  EXPECT_EQ(dlg->GetCurNavURL().ToStdString(), "file:///srv/p/login.htm");
  EXPECT_EQ(dlg->CreateModeless(), S_OK);
  // Comparing the whole list also proves that making the window loaded nothing: the first entry
  // comes from CreateModeless.
  EXPECT_EQ(WindowOf(dlg).loads, std::vector<std::string>{"uri:file:///srv/p/login.htm"});
  dlg->SetURL(QALUnicodeString());
  EXPECT_EQ(dlg->CreateModeless(), S_OK);  // no URL, no page text: an empty document
  EXPECT_EQ(WindowOf(dlg).loads.back(), "html:");

  ASSERT_EQ(dlg->ShowWindow(), S_OK);
  window = WindowOf(dlg);
  EXPECT_TRUE(window.visible);
  // The position follows from the window size and the fake's monitor, so a change of the default
  // size moves it: a window 10 units wider starts 5 further left.
  EXPECT_EQ(window.frame.x, 307);
  EXPECT_EQ(window.frame.y, 202);
  EXPECT_EQ(window.frame.width, 665);
  EXPECT_EQ(window.frame.height, 619);
  DeleteSimpleDlg(dlg);
}

TEST_F(PanelFake, SizesFollowTheDesktopResolutionAndBothSizeVariables) {
  script_->textDpi = 144;
  ::setenv("ZYLSysDlgWidth", "800", 1);  // alone: nothing changes
  SimpleDlg* dlg = SimpleDlg::Create(0);
  ASSERT_EQ(dlg->RequestWindow(true), S_OK);
  // The defaults scaled by 144 / 96: 665 × 1.5 = 997.5 gives 998, and 619 × 1.5 = 928.5 gives 929.
  // Had the lone width variable counted, the width would be 1200.
  EXPECT_EQ(WindowOf(dlg).spec.width, 998);
  EXPECT_EQ(WindowOf(dlg).spec.height, 929);
  DeleteSimpleDlg(dlg);
  ZYLSysResetPanelForTests();  // the size is read once per process
  ::setenv("ZYLSysDlgHeight", "500", 1);
  ::setenv("ZYLSysDlgNoCenter", "1", 1);
  // Back to a scale of 1, so the two variables' values appear unchanged as the window's size.
  script_->textDpi = 96;
  dlg = SimpleDlg::Create(0);
  ASSERT_EQ(dlg->RequestWindow(true), S_OK);
  EXPECT_EQ(WindowOf(dlg).spec.width, 800);
  EXPECT_EQ(WindowOf(dlg).spec.height, 500);
  ASSERT_EQ(dlg->ShowWindow(), S_OK);
  EXPECT_EQ(WindowOf(dlg).frame.x, 0);  // left where it was
  EXPECT_EQ(WindowOf(dlg).frame.y, 0);
  DeleteSimpleDlg(dlg);
}

TEST_F(PanelFake, TimerOneShowsAndCentresAPageThatKeepsLoading) {
  SimpleDlg* dlg = SimpleDlg::Create(0);
  ASSERT_EQ(dlg->RequestWindow(true), S_OK);
  // Timers belong to the UI thread, so they are started there and not from the test's thread.
  ASSERT_TRUE(platform::browser_testing::RunOnUi(ZYLSysPanelHost(), [dlg](BrowserBackend& backend) {
    dlg->StartTimer(backend, kSimpleDlgShowTimer);
    dlg->StartTimer(backend, kSimpleDlgSettleTimer);
  }));
  EXPECT_EQ(WindowOf(dlg).timerDelays.at(kSimpleDlgShowTimer), 10000u);
  EXPECT_EQ(WindowOf(dlg).timerDelays.at(kSimpleDlgSettleTimer), 1000u);
  // The timer is fired by hand, so the test does not wait ten seconds. ShowWindow is never called
  // here: the timer alone has to show and centre the window.
  ASSERT_TRUE(platform::browser_testing::FireTimer(ZYLSysPanelHost(), script_, dlg->Window(), kSimpleDlgShowTimer));
  const auto window = WindowOf(dlg);
  EXPECT_TRUE(window.visible);
  EXPECT_EQ(window.frame.x, 307);
  EXPECT_EQ(window.frame.y, 202);
  DeleteSimpleDlg(dlg);
}

TEST_F(PanelFake, CloseGivesTwoUnlessOneWasSetFirstAndReleasesTheModalCaller) {
  for (const bool presetOne : {false, true}) {
    SimpleDlg* dlg = SimpleDlg::Create(0);
    ASSERT_EQ(dlg->RequestWindow(true), S_OK);
    dlg->SetURL(QALUnicodeString::FromUTF8("https://idp.example/login"));
    // The start value is neither S_OK nor E_FAIL, so a ShowModal that never returned cannot pass
    // for one that did.
    std::atomic<int> modal{-99};
    std::thread caller([&] { modal = dlg->ShowModal(); });
    // The navigation has gone out once the window has a load.
    while (WindowOf(dlg).loads.empty()) std::this_thread::yield();
    // This has to follow the first load: a navigation begins by setting the result to -1, which
    // would wipe out an earlier 1.
    if (presetOne) dlg->SetResult(1);
    // Kept now because Window() gives 0 once the window is destroyed, and the fake's table is
    // searched for this id below.
    const platform::BrowserWindowId window = dlg->Window();
    ASSERT_TRUE(platform::browser_testing::PressClose(ZYLSysPanelHost(), script_, window));
    caller.join();
    // ShowModal reports S_OK even for a cancelled login; it only says that the window ran and
    // ended. Whether the login was accepted is read from Result().
    EXPECT_EQ(modal.load(), S_OK);
    EXPECT_EQ(dlg->Result(), presetOne ? 1 : 2);
    EXPECT_EQ(dlg->Window(), 0u);
    {
      const std::lock_guard<std::mutex> lock(script_->mutex);
      EXPECT_EQ(script_->windows.count(window), 0u);  // destroyed
    }
    DeleteSimpleDlg(dlg);
  }
}

TEST_F(PanelFake, AFailedViewFailsItsWindowOnlyAndReleasesItsModalCaller) {
  SimpleDlg* good = SimpleDlg::Create(0);
  ASSERT_EQ(good->RequestWindow(true), S_OK);
  good->SetURL(QALUnicodeString::FromUTF8("https://idp.example/login"));
  std::atomic<int> modal{-99};
  std::thread caller([&] { modal = good->ShowModal(); });
  while (WindowOf(good).loads.empty()) std::this_thread::yield();
  // Its web process ends.
  const platform::BrowserWindowId window = good->Window();
  ASSERT_TRUE(platform::browser_testing::RunOnUi(ZYLSysPanelHost(), [this, window](BrowserBackend&) {
    std::function<void()> fail;
    {
      // The callback is copied under the mutex and run after its release. It can lead to the
      // window's destruction, which would otherwise happen while its own stored callback is
      // running and the script is locked.
      const std::lock_guard<std::mutex> lock(script_->mutex);
      fail = script_->windows.at(window).spec.onFailure;
    }
    fail();
  }));
  caller.join();
  EXPECT_EQ(good->Result(), 2);
  DeleteSimpleDlg(good);

  // A controller that fails at its creation fails that request only.
  script_->failNextViews = 1;
  // The script fails one view only, and this dialog uses it up, so the dialog made after it must
  // work on the same UI thread.
  SimpleDlg* failing = SimpleDlg::Create(0);
  EXPECT_EQ(failing->RequestWindow(true), E_FAIL);
  // The three states of InitStatus differ: 0 while the view is being made, -1 when ready, and here
  // the failure code itself.
  EXPECT_EQ(failing->InitStatus(), E_FAIL);
  EXPECT_EQ(failing->ShowModal(), E_FAIL);
  DeleteSimpleDlg(failing);
  SimpleDlg* later = SimpleDlg::Create(0);
  EXPECT_EQ(later->RequestWindow(true), S_OK);
  EXPECT_EQ(later->CreateModeless(), S_OK);
  DeleteSimpleDlg(later);
}

TEST_F(PanelFake, AModalCallerIsReleasedWhenTheUiThreadEndsAndLaterRequestsFailAtOnce) {
  SimpleDlg* dlg = SimpleDlg::Create(0);
  ASSERT_EQ(dlg->RequestWindow(true), S_OK);
  std::atomic<int> modal{-99};
  std::thread caller([&] { modal = dlg->ShowModal(); });
  while (WindowOf(dlg).loads.empty()) std::this_thread::yield();
  ZYLSysPanelHost().Stop();
  caller.join();
  // A caller already waiting is released with S_OK and a cancelled result, whereas requests made
  // after the thread has ended get E_FAIL.
  EXPECT_EQ(modal.load(), S_OK);
  EXPECT_EQ(dlg->Result(), 2);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(dlg->CreateModeless(), E_FAIL);
  EXPECT_EQ(dlg->ShowWindow(), E_FAIL);
  // Creating the object needs no UI thread; only the request for its window fails.
  SimpleDlg* later = SimpleDlg::Create(0);
  EXPECT_EQ(later->RequestWindow(true), E_FAIL);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  DeleteSimpleDlg(later);
  DeleteSimpleDlg(dlg);  // at once: no UI thread is left to call back into it
}

TEST_F(PanelFake, AStalledControllerFailsByTheDeadlineAndLaterRequestsWork) {
  ZYLSysSetPanelRequestDeadline(300ms);
  // The host is started beforehand with a wait of its own, so the engine's start does not use up
  // the 300 ms meant for the window request.
  ASSERT_TRUE(ZYLSysPanelHost().Start(30s));
  script_->viewStall = 3000ms;
  SimpleDlg* stalled = SimpleDlg::Create(0);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(stalled->RequestWindow(true), E_FAIL);
  // The limit lies between the 300 ms deadline and the 3000 ms stall, so passing means that the
  // deadline ended the wait and not the view's late arrival.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2500ms);  // not the stall's 3 s
  {
    // The UI thread may still be inside the stalled creation and reading the script, hence the
    // lock. The new value is for views made later.
    const std::lock_guard<std::mutex> lock(script_->mutex);
    script_->viewStall = 0ms;
  }
  DeleteSimpleDlg(stalled);  // after the stalled creation, on the UI thread
  ZYLSysSetPanelRequestDeadline(30s);
  SimpleDlg* later = SimpleDlg::Create(0);
  EXPECT_EQ(later->RequestWindow(true), S_OK);
  DeleteSimpleDlg(later);
}

TEST_F(PanelFake, EightThreadsEachGetTheirOwnWindowAndCompletions) {
  constexpr int kThreads = 8;
  std::atomic<int> completed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      SimpleDlg* dlg = SimpleDlg::Create(0);
      // Even numbers ask for a modal window and odd ones for a modeless one, four of each, so both
      // kinds are requested side by side.
      bool good = dlg->RequestWindow(i % 2 == 0) == S_OK;
      dlg->SetURL(QALUnicodeString::FromUTF8("https://idp.example/login?n=" + std::to_string(i)));
      // Each step runs only if those before it succeeded, so WindowOf is not asked about a window
      // that was never made. The dialog is deleted in either case.
      good = good && dlg->CreateModeless() == S_OK && dlg->ShowWindow() == S_OK;
      // The number in the address ties a window to its thread; a load that went to another
      // thread's window would break the comparison.
      good = good && WindowOf(dlg).loads == std::vector<std::string>{"uri:https://idp.example/login?n=" +
                                                                     std::to_string(i)};
      // The result must already be 2 when Close returns, with no further waiting.
      good = good && dlg->Close() == S_OK && dlg->Result() == 2;
      if (good) ++completed;
      DeleteSimpleDlg(dlg);
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(completed.load(), kThreads);
}

TEST_F(PanelFake, MainControlerHasTheHiddenToolsWindowAndPostAndWaitReadsTheResult) {
  SimpleDlg* main = SimpleDlg::GetMainControler();
  EXPECT_EQ(main, SimpleDlg::GetMainControler());
  ASSERT_EQ(StartSimpleDlgThread(main), S_OK);
  EXPECT_EQ(WindowOf(main).spec.title, "Login Tools Panel");
  EXPECT_FALSE(WindowOf(main).visible);
  // The request sets the result first and then calls its completion, which is what lets
  // PostAndWait go on. Both requests complete with 0, so the different answers come from the
  // result alone: 1 gives S_OK, 2 gives E_FAIL.
  EXPECT_EQ(main->PostAndWait([](SimpleDlg& dlg, BrowserBackend&, platform::BrowserHost::Completion done) {
    dlg.SetResult(1);
    done(0);
  }),
            S_OK);
  EXPECT_EQ(main->PostAndWait([](SimpleDlg& dlg, BrowserBackend&, platform::BrowserHost::Completion done) {
    dlg.SetResult(2);
    done(0);
  }),
            E_FAIL);
}

// The real engine without a display: the answer comes at once and the UI
// thread is gone (its own process: the answer is settled once).
TEST(PanelWebKit, WithoutDisplayNotInstalledAndNoThreadLeft) {
  // The block runs in a child process, so the removed display variables do not reach the other
  // tests. Its exit code carries the verdict: 0 only if the engine is not installed, the answer
  // came within 10 s, the thread count is unchanged and the host is not alive.
  EXPECT_EXIT(
      {
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
        auto threads = [] {
          // Linux lists one entry per thread of the process in this folder, so equal counts before
          // and after mean that no extra thread stayed behind.
          return std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                               std::filesystem::directory_iterator());
        };
        const auto before = threads();
        const auto started = std::chrono::steady_clock::now();
        const bool installed = DlgWebView::IsWebView2Installed();
        const bool quick = std::chrono::steady_clock::now() - started < 10s;
        std::exit(!installed && quick && threads() == before && !ZYLSysPanelHost().Alive() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
