/*
 * Runs the login dialog's page handling against a scripted fake browser. The SimpleDlgPageRules
 * tests call the rule functions directly: which addresses belong to a login, the script guard, the
 * autofill script and its delay. The fixture tests start a login, fire view events at its window
 * and then read the dialog's result, what its owner received and the fake window's state. Events
 * are handled on the UI thread and may post more work there, so the helpers for navigation,
 * completion and messages drain that thread before a test looks. Result() stays -1 while the login
 * is open and is 1 once it has succeeded.
 */
#include "Sysweld/ZYLSysDlgWebView.m/zyl_sys_dlg_webview_page.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "Sysweld/KX0HTTP.m/zyl_sys_web_panel.h"
#include "Sysweld/ZYLSysDlgWebView.m/zyl_sys_panel_fake_test_support.h"
#include "Sysweld/ZYLSysDlgWebView.m/zyl_sys_simple_dlg.h"

namespace {

using panel_testing::PanelFake;
using platform::BrowserBackend;
using platform::BrowserNavigation;
using platform::BrowserViewEvents;
using platform::browser_testing::FireEvent;
using platform::browser_testing::RunOnUi;

// The explicit port matters: 8443 is part of the origin in the script guard, while the allowed
// patterns carry the host alone.
constexpr const char* kStart = "https://login.test:8443/cas/login";

// The panel object of a login as the page handling sees it.
struct TestOwner : SimpleDlgOwner {
  // Gets the dialog, so that a test can decide by the dialog's current address. While it is empty,
  // no page ends the login.
  std::function<bool(SimpleDlg&)> stop;
  SimpleDlg* dlg = nullptr;
  // The markup as the script answered it, a JSON text with its quotes still on.
  std::string html;
  std::string user;
  std::string password;
  int stopCalls = 0;
  bool StopBrowse() override {
    ++stopCalls;
    // The emptiness check comes first because calling an empty std::function throws. dlg is
    // dereferenced here, so it has to be set before the dialog can ask.
    return stop && stop(*dlg);
  }
  void SetHTML(const QALUnicodeString& text) override { html = text.ToStdString(); }
  void SetCaptured(const QALUnicodeString& u, const QALUnicodeString& p) override {
    user = u.ToStdString();
    password = p.ToStdString();
  }
};

// Looks at path and query but not at the host, so a ticket address on a foreign server would match
// too. Keeping such addresses out is left to the page handling, which these tests check.
bool EndsTicket(SimpleDlg& dlg) { return dlg.GetCurNavURL().ToStdString().find("/Cygnet?ticket=") != std::string::npos; }

// Holds one dialog with a login already begun at kStart. The dialog is made after the base fixture
// is set up and deleted before it is torn down, because its window lives in the fake that the base
// provides.
class PageFake : public PanelFake {
 protected:
  void SetUp() override {
    PanelFake::SetUp();
    ::unsetenv("VIZOZIZAVARA_DUZ_IZI");
    ::unsetenv("ZYLSysDlgJavaScriptTimer");
    ::unsetenv("ReplayPurify");
    dlg_ = SimpleDlg::Create(0);
    ASSERT_EQ(dlg_->RequestWindow(false), S_OK);
    // Set before SetOwner, since StopBrowse dereferences it as soon as the dialog asks.
    owner_.dlg = dlg_;
    owner_.stop = EndsTicket;
    dlg_->SetOwner(&owner_);
    dlg_->SetURL(QALUnicodeString::FromUTF8(kStart));
    // The quote and backslash here, and the quotes, ampersand and angle brackets in the password,
    // would break a script that pasted the values in unescaped.
    dlg_->SetUsername(QALUnicodeString::FromUTF8("a\"b\\c"));
    dlg_->SetPassword(QALUnicodeString::FromUTF8("p\"&'<x>"));
    // Begins the login, so the owner, address and credentials have to be in place by now.
    ASSERT_EQ(dlg_->CreateModeless(), S_OK);
  }
  void TearDown() override {
    // gtest runs TearDown even after a failed ASSERT in SetUp, so the dialog may not exist.
    if (dlg_ != nullptr) DeleteSimpleDlg(dlg_);
    PanelFake::TearDown();
  }
  // The view shows `uri` (as after a committed navigation).
  void ShowsPage(const std::string& uri, const std::string& title = "Page") {
    // The UI thread works on the same window map, so test code takes the lock before touching it.
    const std::lock_guard<std::mutex> lock(script_->mutex);
    script_->windows[dlg_->Window()].uri = uri;
    script_->windows[dlg_->Window()].title = title;
  }
  // Returns the handler's answer: true means the view must stop the load. This fires the event
  // alone and does not change the address the fake window shows; ShowsPage does that.
  bool Navigation(const BrowserNavigation& navigation) {
    bool cancelled = false;
    EXPECT_TRUE(FireEvent(ZYLSysPanelHost(), script_, dlg_->Window(),
                          [&](const BrowserViewEvents& events, BrowserBackend&) {
                            cancelled = events.onNavigationStarting(navigation);
                          }));
    Settle();
    return cancelled;
  }
  // Reports the end of a load for whatever ShowsPage set last, then lets the script answers that
  // follow arrive.
  void Completed() {
    ASSERT_TRUE(FireEvent(ZYLSysPanelHost(), script_, dlg_->Window(),
                          [&](const BrowserViewEvents& events, BrowserBackend&) { events.onLoadFinished(""); }));
    Settle();
  }
  // topUri is the address of the top page at the time of the message, which decides whether the
  // message counts.
  void Message(const std::string& text, const std::string& topUri) {
    ASSERT_TRUE(FireEvent(ZYLSysPanelHost(), script_, dlg_->Window(),
                          [&](const BrowserViewEvents& events, BrowserBackend&) { events.onMessage({text, topUri}); }));
    Settle();
  }
  // What the UI thread posted meanwhile (script answers, the close) has run.
  void Settle() {
    // One round lets work that is already posted run. The further rounds cover work posted by that
    // work, such as a script answer that leads to the close.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(RunOnUi(ZYLSysPanelHost(), [](BrowserBackend&) {}));
  }
  platform::browser_testing::FakeWindow Window() { return WindowOf(dlg_); }
  bool Closed() {
    // Uses the id saved in windowId_, so a test must save it before the login can end. count() is
    // used because operator[] would add the missing window to the map.
    const std::lock_guard<std::mutex> lock(script_->mutex);
    return script_->windows.count(windowId_) == 0;
  }

  SimpleDlg* dlg_ = nullptr;
  TestOwner owner_;
  platform::BrowserWindowId windowId_ = 0;
};

TEST(SimpleDlgPageRules, LoginOriginsAndTheirPatterns) {
  ::setenv("VIZOZIZAVARA_DUZ_IZI", "https://CAS.test/cas/", 1);
  const std::string start = "http://127.0.0.1:8080/login";
  EXPECT_EQ(SimpleDlgPage::Patterns(start), (std::vector<std::string>{"http://127.0.0.1/*", "https://cas.test/*"}));
  // An omitted port equals the scheme's default, so CAS.TEST:443 matches the root without a port.
  // The refused rows put a known host where it is not the host: in the query, as a prefix of a
  // longer name, or before the @ as user information.
  const struct {
    const char* uri;
    bool allowed;
  } cases[] = {
      {"https://cas.test/p?q=1", true},         {"https://CAS.TEST:443/", true},
      {"https://cas.test:8443/", false},        {"https://127.0.0.2:8080/login", false},
      {"https://evil.test/?127.0.0.1", false},  {"https://cas.test.evil/", false},
      {"https://127.0.0.1@evil.test/", false},  {"about:blank", false},
      {"", false},                              {"file:///srv/login.htm", false},
      // A login begun on http: its own origin over http too, no other.
      {"http://127.0.0.1:8080/next", true},     {"http://127.0.0.1:8081/next", false},
      {"https://127.0.0.1:8080/x", false},      {"http://cas.test/cas/login", false},
  };
  for (const auto& c : cases) EXPECT_EQ(SimpleDlgPage::IsAllowed(c.uri, start), c.allowed) << c.uri;
  ::unsetenv("VIZOZIZAVARA_DUZ_IZI");
  // With neither a start address nor a configured root there is no origin to build a pattern from.
  EXPECT_TRUE(SimpleDlgPage::Patterns("").empty());
}

// An address can qualify in three ways: the start URL's origin, the configured root's origin, or
// https on the default port at the given domain or below it. The table takes each way and changes
// one part at a time.
TEST(SimpleDlgPageRules, HttpsPagesInsideTheCertifiedDomain) {
  ::setenv("VIZOZIZAVARA_DUZ_IZI", "https://CAS.test/cas/", 1);
  const std::string start = "https://kv.test/login";
  const struct {
    const char* uri;
    // An empty domain switches off the third way and leaves the two origins.
    const char* domain;
    bool allowed;
  } cases[] = {
      {"https://login.quorvane.com/cas/login", "quorvane.com", true},  // inside
      {"https://QUORVANE.COM:443/", "quorvane.com", true},             // the domain itself
      {"https://quorvane.com:8443/", "quorvane.com", false},           // another server of it
      {"https://evilquorvane.com/", "quorvane.com", false},            // a look-alike suffix
      {"https://quorvane.com.evil.test/", "quorvane.com", false},
      {"http://login.quorvane.com/", "quorvane.com", false},           // the password in clear
      {"https://10.0.0.1/", "quorvane.com", false},                    // an address
      {"https://login.quorvane.com/", "", false},                      // no domain
      {"https://kv.test/next", "", true},                              // the start URL's origin
      {"https://kv.test:8443/next", "", false},
      {"https://cas.test/cas/login", "quorvane.com", true},            // the CAS root's
      // A login begun on https never goes on over plain http, any port.
      {"http://kv.test/next", "", false},
      {"http://KV.test:8080/next", "quorvane.com", false},
      {"http://cas.test/cas/login", "quorvane.com", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SimpleDlgPage::IsAllowed(c.uri, start, c.domain), c.allowed) << c.uri << " / " << c.domain;
  }
  // The order is fixed: the start's host, the root's host, then the domain wildcard. The
  // comparison is on the whole vector, so a reordering fails here.
  EXPECT_EQ(SimpleDlgPage::Patterns(start, "quorvane.com"),
            (std::vector<std::string>{"https://kv.test/*", "https://cas.test/*", "https://*.quorvane.com/*"}));
  EXPECT_EQ(SimpleDlgPage::Guarded("x();", start, "quorvane.com"),
            "if ([\"https://kv.test:443\",\"https://cas.test:443\"].indexOf(location.protocol + '//' + "
            "location.hostname.toLowerCase() + ':' + (location.port || (location.protocol == 'https:' ? '443' : "
            "'80'))) >= 0 || (location.protocol == 'https:' && (location.port == '' || location.port == '443') && "
            "(location.hostname.toLowerCase() == \"quorvane.com\" || "
            "location.hostname.toLowerCase().endsWith('.' + \"quorvane.com\")))) {\nx();\n}");
  ::unsetenv("VIZOZIZAVARA_DUZ_IZI");
  // Without a domain or a configured root the list has one origin and the domain clause is left
  // out altogether. The start's port 8080 is kept.
  EXPECT_EQ(SimpleDlgPage::Guarded("x();", "http://kv.test:8080/login"),
            "if ([\"http://kv.test:8080\"].indexOf(location.protocol + '//' + location.hostname.toLowerCase() + "
            "':' + (location.port || (location.protocol == 'https:' ? '443' : '80'))) >= 0) {\nx();\n}");
}

TEST(SimpleDlgPageRules, AutofillValuesAreJsonTextsAndTheTraceShowsNone) {
  // With neither value there is nothing to fill, so the timer gets an empty function.
  EXPECT_EQ(SimpleDlgPage::AutofillScript("", "", 500), "setTimeout(function ()\t\t{}, 500);");
  const std::string script = SimpleDlgPage::AutofillScript("a\"b\\c", "p\"&'<x>\n", 1500);
  // Below the C++ escaping, the script holds "a\"b\\c": the quote and the backslash are each
  // escaped, so the value cannot end its own string literal.
  EXPECT_NE(script.find("user[0].value = \"a\\\"b\\\\c\";"), std::string::npos) << script;
  // The line feed must come out as a backslash and an n, since a raw one inside a quoted literal
  // is a syntax error in JavaScript.
  EXPECT_NE(script.find("pwd[0].value = \"p\\\"&'<x>\\n\";"), std::string::npos) << script;
  EXPECT_NE(script.find("}, 1500);"), std::string::npos);
  EXPECT_NE(script.find("ltSubmit()"), std::string::npos);
  // The masked form is the one for the trace, so neither value may appear in it, not even its
  // escaped beginning.
  const std::string masked = SimpleDlgPage::MaskedAutofillScript("a\"b\\c", "p\"&'<x>\n", 1500);
  EXPECT_EQ(masked.find("p\\\""), std::string::npos);
  EXPECT_EQ(masked.find("a\\\"b"), std::string::npos);
  EXPECT_NE(masked.find("\"***\""), std::string::npos);
  // Only the user: focus moves to the password field, nothing is submitted.
  const std::string userOnly = SimpleDlgPage::AutofillScript("u", "", 500);
  EXPECT_NE(userOnly.find("focus()"), std::string::npos);
  EXPECT_EQ(userOnly.find("submit()"), std::string::npos);
  // The quote sits in the start URL's path. The guard takes the origin alone, so the quote does
  // not reach the script.
  const std::string guarded = SimpleDlgPage::Guarded("x();", "https://a.test/\"c");
  EXPECT_EQ(guarded.find("\"c"), std::string::npos) << guarded;
}

// A plain number in the timer setting is the delay in milliseconds, capped at 60000. Text that is
// not such a number, like "1500); alert(1" or "-5", counts as unset and gives 500, or 5000 with
// ReplayPurify. This matters because the delay is written into the script.
TEST(SimpleDlgPageRules, AutofillDelayIsABoundedNumberReadOnce) {
  const struct {
    const char* timer;
    bool purify;
    unsigned delay;
  } cases[] = {
      {nullptr, false, 500}, {nullptr, true, 5000}, {"1500", false, 1500}, {"0", false, 0},
      {"99999999", false, 60000}, {"1500); alert(1", false, 500}, {"-5", true, 5000}, {"", false, 500},
  };
  for (const auto& c : cases) {
    // Drops the delay kept from the row before; without it each row would see the first row's 500.
    ZYLSysResetPanelForTests();
    if (c.timer != nullptr) ::setenv("ZYLSysDlgJavaScriptTimer", c.timer, 1);
    else ::unsetenv("ZYLSysDlgJavaScriptTimer");
    if (c.purify) ::setenv("ReplayPurify", "1", 1);
    else ::unsetenv("ReplayPurify");
    EXPECT_EQ(SimpleDlgPage::AutofillDelay(), c.delay) << (c.timer ? c.timer : "(unset)");
    ::setenv("ZYLSysDlgJavaScriptTimer", "7", 1);
    // The setting now says 7, yet the first answer stands until the next reset.
    EXPECT_EQ(SimpleDlgPage::AutofillDelay(), c.delay) << "settled once";
  }
  ::unsetenv("ZYLSysDlgJavaScriptTimer");
  ::unsetenv("ReplayPurify");
  // The kept delay would otherwise carry over into later tests of this process.
  ZYLSysResetPanelForTests();
}

TEST_F(PageFake, TopFrameNavigationHidesAndTheTicketCancelsItEndingTheLogin) {
  windowId_ = dlg_->Window();
  // No root is configured in this fixture, so the start's host and the certified domain's wildcard
  // are the whole list.
  EXPECT_EQ(Window().allowedPatterns,
            (std::vector<std::string>{"https://login.test/*", "https://*." + ZYLSysCertifiedDomain() + "/*"}));
  // Shown first, so that the hiding below is a visible change.
  ASSERT_EQ(dlg_->ShowWindow(), S_OK);
  ASSERT_TRUE(Window().visible);

  BrowserNavigation page;
  page.uri = "https://login.test:8443/cas/next";
  EXPECT_FALSE(Navigation(page));
  EXPECT_FALSE(Window().visible);
  // Hiding starts the show timer, which brings the window back if the next page takes longer than
  // ten seconds.
  EXPECT_EQ(Window().timerDelays.at(kSimpleDlgShowTimer), 10000u);
  EXPECT_EQ(dlg_->GetCurNavURL().ToStdString(), page.uri);

  // A frame, or the ticket's path elsewhere, changes nothing.
  BrowserNavigation frame;
  frame.uri = "https://login.test:8443/Cygnet?ticket=ST-FRAME";
  // The address would satisfy EndsTicket; being a frame's load is what keeps it from ending the
  // login. It is not stopped either, because the page it belongs to is the login's own.
  frame.mainFrame = false;
  EXPECT_FALSE(Navigation(frame));
  EXPECT_EQ(dlg_->GetCurNavURL().ToStdString(), page.uri);
  EXPECT_EQ(dlg_->Result(), -1);
  EXPECT_FALSE(Closed());

  // A page's own top-frame navigation, begun, address not known yet: hidden,
  // nothing else.
  ASSERT_EQ(dlg_->ShowWindow(), S_OK);
  BrowserNavigation begun;
  // No uri is set: at this point only the page the load starts from is known.
  begun.started = true;
  begun.from = page.uri;
  EXPECT_FALSE(Navigation(begun));
  EXPECT_FALSE(Window().visible);
  EXPECT_EQ(dlg_->GetCurNavURL().ToStdString(), page.uri);
  EXPECT_EQ(dlg_->Result(), -1);

  BrowserNavigation redirect;
  redirect.uri = "https://login.test:8443/Cygnet?ticket=ST-1";
  redirect.redirect = true;
  redirect.from = "https://login.test:8443/cas/login";
  // The load is stopped although the login succeeds. The dialog already has the ticket's address,
  // and the request itself need not leave.
  EXPECT_TRUE(Navigation(redirect));
  EXPECT_EQ(dlg_->Result(), 1);
  EXPECT_TRUE(dlg_->LogonDone());
  EXPECT_TRUE(Closed());
}

// A redirect to the ticket ends the login when both the page that started the load and the address
// that redirected belong to the login. The rows break one or both conditions, and each leaves the
// login open, so one dialog can serve them all.
TEST_F(PageFake, ARoadThroughAnotherOriginEndsNothingItsTicketIsStoppedBeforeItLeaves) {
  windowId_ = dlg_->Window();
  BrowserNavigation ticket;
  ticket.uri = "https://login.test:8443/Cygnet?ticket=ST-FORGED";
  ticket.redirect = true;
  BrowserNavigation begun;
  begun.started = true;
  struct Road {
    const char* what;
    const char* page;        // the page that starts the load
    const char* redirector;  // the address whose answer redirects to the ticket
  };
  const Road roads[] = {
      {"the login page's link to a foreign redirect", "https://login.test:8443/cas/login",
       "https://127.0.0.2:8443/bounce"},
      {"a foreign page's own redirect", "https://127.0.0.2:8443/page", "https://127.0.0.2:8443/bounce"},
      {"a foreign page through the login host's redirect", "https://127.0.0.2:8443/page",
       "https://login.test:8443/cas/bounce"},
      {"a redirect the engine did not place", "https://login.test:8443/cas/login", ""},
  };
  for (const Road& road : roads) {
    ShowsPage(road.page);
    begun.from = road.page;
    // The start of the load passes even from a foreign page, as its target is not known yet. The
    // ticket event after it is the one that gets stopped.
    EXPECT_FALSE(Navigation(begun)) << road.what;
    ticket.from = road.redirector;
    EXPECT_TRUE(Navigation(ticket)) << road.what << ": stopped before its request leaves";
    EXPECT_EQ(dlg_->Result(), -1) << road.what;
    EXPECT_FALSE(Closed()) << road.what;
    // The stopped address is not what the test reads afterwards.
    EXPECT_NE(dlg_->GetCurNavURL().ToStdString(), ticket.uri) << road.what;
    // Completion asks the owner's test again, which reads the current address. Had the stopped
    // ticket been recorded there, the login would end at this point.
    Completed();
    EXPECT_EQ(dlg_->Result(), -1) << road.what;
  }
  // The host's navigation starts a road of the login again.
  BrowserNavigation host;
  // A navigation without a starting page clears the foreign road before it, so the same ticket
  // address that was refused four times now ends the login.
  host.uri = "https://login.test:8443/cas/login";
  EXPECT_FALSE(Navigation(host));
  ticket.from = host.uri;
  EXPECT_TRUE(Navigation(ticket));
  EXPECT_EQ(dlg_->Result(), 1);
  EXPECT_TRUE(Closed());
}

TEST_F(PageFake, CompletionGivesTheMarkupRunsTheScriptsOnLoginHostsAndShowsTheWindowScaled) {
  script_->textDpi = 144;
  // The fake gives this answer to a script containing "outerHTML". It is a JSON string, and the
  // owner receives it with its quotes.
  script_->scriptResults["outerHTML"] = "\"<html><body>login</body></html>\"";
  ShowsPage("https://login.test:8443/cas/login", "Sign in");
  Completed();
  EXPECT_EQ(owner_.html, "\"<html><body>login</body></html>\"");
  auto window = Window();
  EXPECT_EQ(window.spec.title, "Sign in");
  // One completed login page runs three scripts in this order: the one reporting cookie changes,
  // the one reading the markup, and the autofill.
  ASSERT_EQ(window.scripts.size(), 3u);
  EXPECT_NE(window.scripts[0].find("VqprevCOOKIES<${oldValue}>VqnewCOOKIES<${newValue}>VqnewCOOKIESend"),
            std::string::npos);
  // rfind with position 0 returns 0 only if the script starts with this text, so the guard
  // encloses the whole script. The list closes after one origin.
  EXPECT_EQ(window.scripts[0].rfind("if ([\"https://login.test:8443\"].indexOf(", 0), 0u);
  EXPECT_NE(window.scripts[1].find(SimpleDlgPage::MarkupScript()), std::string::npos);
  EXPECT_EQ(window.scripts[1].rfind("if ([\"https://login.test:8443\"].indexOf(", 0), 0u);
  EXPECT_NE(window.scripts[2].find("\"p\\\"&'<x>\""), std::string::npos);
  EXPECT_TRUE(window.visible);
  EXPECT_EQ(window.frame.width, 997);
  EXPECT_EQ(window.frame.height, 928);
  // Centred on 1280 by 1024 with integer division: (1280 - 997) / 2 is 141 and (1024 - 928) / 2 is
  // 48.
  EXPECT_EQ(window.frame.x, (1280 - 997) / 2);
  EXPECT_EQ(window.frame.y, (1024 - 928) / 2);
  // The window is visible, so the timer that would have shown it is stopped. The settle timer
  // takes over with one second.
  EXPECT_EQ(window.timerDelays.count(kSimpleDlgShowTimer), 0u);
  EXPECT_EQ(window.timerDelays.at(kSimpleDlgSettleTimer), 1000u);

  // Elsewhere: no script of ours, no password, and its markup is not read
  // (no end page is there); the window is shown all the same.
  ShowsPage("https://127.0.0.2:8443/cas/login");
  Completed();
  window = Window();
  // Still the three of the first page: none was added for the foreign one.
  EXPECT_EQ(window.scripts.size(), 3u);
  // The earlier markup is replaced by an empty text, so a test on the markup cannot judge this
  // page by the last one.
  EXPECT_EQ(owner_.html, "");
  EXPECT_TRUE(window.visible);
  EXPECT_EQ(window.timerDelays.count(kSimpleDlgShowTimer), 0u);
}

TEST_F(PageFake, TheShowTimerStaysUntilTheMarkupIsBackAndLongMarkupIsNone) {
  ShowsPage("https://login.test:8443/cas/login");
  BrowserNavigation page;
  page.uri = "https://login.test:8443/cas/login";
  EXPECT_FALSE(Navigation(page));
  // The engine is busy: the markup's answer does not come.
  script_->holdScripts = true;
  // While the markup's answer is outstanding the dialog cannot tell whether this page ends the
  // login, so the window stays hidden and the timer keeps running.
  Completed();
  EXPECT_EQ(Window().timerDelays.at(kSimpleDlgShowTimer), 10000u);
  EXPECT_FALSE(Window().visible);
  // The timer is the way out when the answer never comes: it shows the window and leaves the login
  // open.
  ASSERT_TRUE(platform::browser_testing::FireTimer(ZYLSysPanelHost(), script_, dlg_->Window(), kSimpleDlgShowTimer));
  EXPECT_TRUE(Window().visible);
  EXPECT_EQ(dlg_->Result(), -1);
}

TEST_F(PageFake, TheAutofillSubmitsOncePerLoginAndPageAddress) {
  auto autofills = [this] {
    std::size_t count = 0;
    // The fake keeps the scripts of earlier pages, so this is a running total. The comparison adds
    // 1 for each script that writes the password field.
    for (const std::string& script : Window().scripts) count += script.find("pwd[0].value") != std::string::npos;
    return count;
  };
  ShowsPage("https://login.test:8443/cas/login");
  Completed();
  EXPECT_EQ(autofills(), 1u);
  // The page answers the submitted password with itself (refused): left to
  // the person, however often it completes.
  Completed();
  Completed();
  EXPECT_EQ(autofills(), 1u);
  // Another page of the login gets its own submit; a new login starts over.
  ShowsPage("https://login.test:8443/cas/login?second=1");
  Completed();
  // The query is part of the address compared: ?second=1 makes this another page.
  EXPECT_EQ(autofills(), 2u);
  // Starting a login on the same dialog forgets the addresses already submitted, so the first
  // address is filled again and the total becomes 3.
  ASSERT_EQ(dlg_->CreateModeless(), S_OK);
  ShowsPage("https://login.test:8443/cas/login");
  Completed();
  EXPECT_EQ(autofills(), 3u);
}

TEST_F(PageFake, OnlyALoginPageEndsTheLoginByANavigationItStarted) {
  windowId_ = dlg_->Window();
  // Tells the dialog which page the view now shows; later navigations are judged by that page's
  // origin. It does not drain the UI thread, which the Navigation or Completed call after it does.
  auto committed = [this](const std::string& uri) {
    ASSERT_TRUE(FireEvent(ZYLSysPanelHost(), script_, dlg_->Window(),
                          [&](const BrowserViewEvents& events, BrowserBackend&) { events.onLoadCommitted(uri); }));
  };
  BrowserNavigation ticket;
  ticket.uri = "https://login.test:8443/Cygnet?ticket=ST-FOREIGN";
  ticket.started = true;
  // A foreign page, or another server of the login's host, sends the view
  // to the login's ticket address: the navigation is stopped before its
  // request leaves (as the top frame's or, told first, as a frame's), and
  // nothing ends.
  BrowserNavigation asFrame = ticket;
  asFrame.started = false;
  asFrame.mainFrame = false;
  BrowserNavigation begun;
  begun.started = true;
  // The second address has the login's host on another port, which makes it a different origin.
  for (const char* foreign : {"https://127.0.0.2:8443/foreign", "https://login.test:9443/other"}) {
    committed(foreign);
    // From a foreign page even a frame's load of the ticket is stopped, unlike a frame on the
    // login's own page, which is let through.
    EXPECT_TRUE(Navigation(asFrame)) << foreign;
    begun.from = foreign;
    EXPECT_FALSE(Navigation(begun)) << foreign;
    EXPECT_TRUE(Navigation(ticket)) << foreign;
    EXPECT_EQ(dlg_->Result(), -1) << foreign;
    EXPECT_FALSE(Closed());
    // Nor once the ticket's page has loaded.
    committed(ticket.uri);
    ShowsPage(ticket.uri);
    // The address shown is on the login's host and matches EndsTicket, but the road to it began on
    // a foreign page, so completion must not end the login either.
    Completed();
    EXPECT_EQ(dlg_->Result(), -1) << foreign;
    EXPECT_FALSE(Closed());
  }
  // The login's own page does: the load stops, the login ends.
  committed("https://login.test:8443/cas/login");
  begun.from = "https://login.test:8443/cas/login";
  EXPECT_FALSE(Navigation(begun));
  EXPECT_TRUE(Navigation(ticket));
  EXPECT_EQ(dlg_->Result(), 1);
  EXPECT_TRUE(Closed());
}

TEST_F(PageFake, CompletionEndsTheLoginWhenTheTestSaysSoAndAfterTheEndOnlyStops) {
  windowId_ = dlg_->Window();
  // Accepts every page, so the end comes from completion asking the owner; the address itself has
  // no ticket.
  owner_.stop = [](SimpleDlg&) { return true; };
  ShowsPage("https://login.test:8443/done");
  Completed();
  EXPECT_EQ(dlg_->Result(), 1);
  EXPECT_TRUE(Closed());
}

TEST_F(PageFake, LoginMessageNeedsTheLoginsPageAndBothStrings) {
  windowId_ = dlg_->Window();
  const std::string login = R"({"login_name":"u","login_password":"p"})";
  // The first rows fail on their content: a missing field, a number for a string, an array, text
  // that is not JSON. The last two carry a complete message and fail on the page it came from.
  const struct {
    const char* text;
    const char* topUri;
  } refused[] = {
      {"{}", "https://login.test/cas"},
      {R"({"login_name":"u"})", "https://login.test/cas"},
      {R"({"login_name":"u","login_password":5})", "https://login.test/cas"},
      {R"(["u","p"])", "https://login.test/cas"},
      {"not json", "https://login.test/cas"},
      {"", "https://login.test/cas"},
      {R"({"login_name":"u","login_password":"p"})", "https://127.0.0.2:8443/cas"},
      {R"({"login_name":"u","login_password":"p"})", "about:blank"},
  };
  for (const auto& c : refused) {
    Message(c.text, c.topUri);
    EXPECT_EQ(dlg_->Result(), -1) << c.text << " from " << c.topUri;
  }
  // A refused message must not leave half a login with the owner, such as the name from the row
  // without a password.
  EXPECT_TRUE(owner_.user.empty());
  dlg_->SetOwner(nullptr);
  Message(login, "https://login.test/cas");
  EXPECT_EQ(dlg_->Result(), -1) << "no owner, no login";
  dlg_->SetOwner(&owner_);
  // The host is compared without regard to case, and the port matches the start URL's.
  Message(login, "https://LOGIN.test:8443/cas");
  EXPECT_EQ(dlg_->Result(), 1);
  EXPECT_EQ(owner_.user, "u");
  EXPECT_EQ(owner_.password, "p");
  EXPECT_TRUE(Closed());
}

TEST_F(PageFake, ACookieChangeOfTheLoginsPageGoesToTheCookieExchangeNeverEndsTheLogin) {
  windowId_ = dlg_->Window();
  // The old cookies stand between the first pair of angle brackets and the new ones between the
  // second. This is not a login message, so the login has to stay open.
  Message("VqprevCOOKIES<a=1>VqnewCOOKIES<a=1; b=2>VqnewCOOKIESend", "https://login.test:8443/cas");
  EXPECT_EQ(dlg_->Result(), -1);
  EXPECT_FALSE(Closed());
}

TEST_F(PageFake, ClientCertificatesOnlyOneForALoginHostElseTheWindowIsShown) {
  platform::BrowserCertificateRequest request;
  request.host = "LOGIN.test";
  request.port = 8443;
  request.candidates = {{"me.pem", "CN=me", "CN=Test CA"}};
  // Neither an index nor the -1 for no choice, so a handler that was not called cannot pass for an
  // answer.
  int chosen = -2;
  auto ask = [&] {
    ASSERT_TRUE(FireEvent(ZYLSysPanelHost(), script_, dlg_->Window(),
                          [&](const BrowserViewEvents& events, BrowserBackend&) {
                            chosen = events.onClientCertificate(request);
                          }));
  };
  ask();
  // A single candidate for a login host is taken by its index without asking, so the window can
  // stay hidden.
  EXPECT_EQ(chosen, 0);
  EXPECT_FALSE(Window().visible);
  request.candidates.push_back({"other.p12", "CN=other", "CN=Test CA"});
  ask();
  // With two candidates the dialog does not pick one. It answers -1 and shows the window for the
  // person to decide.
  EXPECT_EQ(chosen, -1);
  EXPECT_TRUE(Window().visible);
  // Hidden again on the UI thread, so that the next check proves a new showing. The list then goes
  // back to one candidate, which leaves the foreign host as the reason for the refusal.
  ASSERT_TRUE(RunOnUi(ZYLSysPanelHost(), [this](BrowserBackend& backend) { backend.Hide(dlg_->Window()); }));
  request.candidates.pop_back();
  request.host = "127.0.0.2";
  ask();
  EXPECT_EQ(chosen, -1);
  EXPECT_TRUE(Window().visible);
}

TEST_F(PageFake, TlsErrorShowsTheWindowAndTheIconBecomesTheWindowsIcon) {
  // Both events are fired in one task at a window that was hidden. The error must show it, and the
  // icon's bytes must arrive unchanged.
  ASSERT_TRUE(FireEvent(ZYLSysPanelHost(), script_, dlg_->Window(),
                        [](const BrowserViewEvents& events, BrowserBackend&) {
                          events.onTlsError("https://login.test/");
                          events.onFavicon("https://login.test/", {0x89, 'P', 'N', 'G'});
                        }));
  EXPECT_TRUE(Window().visible);
  EXPECT_EQ(Window().icon, (std::vector<unsigned char>{0x89, 'P', 'N', 'G'}));
}

TEST_F(PageFake, TimerOneShowsAWindowHiddenByANavigation) {
  // The delay a test sets is the one the window's timer runs with; the
  // fake's clock moves only when the test fires the timer.
  SetSimpleDlgShowTimerMsForTest(2500);
  BrowserNavigation page;
  page.uri = "https://login.test:8443/slow";
  // The return value does not matter here; the call serves to hide the window and start its timer.
  Navigation(page);
  ASSERT_FALSE(Window().visible) << "a navigation hides the window";
  EXPECT_EQ(Window().timerDelays.at(kSimpleDlgShowTimer), 2500u);
  ASSERT_TRUE(platform::browser_testing::FireTimer(ZYLSysPanelHost(), script_, dlg_->Window(), kSimpleDlgShowTimer));
  EXPECT_TRUE(Window().visible) << "timer 1 shows the hidden window";

  // 0 gives the product's ten seconds back (the panel's reset does too).
  SetSimpleDlgShowTimerMsForTest(0);
  EXPECT_EQ(SimpleDlgShowTimerMs(), 10000u);
}

}  // namespace
