/*
 * Checks the cookie exchange in two layers. The CookieText tests feed tables of inputs to the text
 * functions without a panel. The CookieExchange tests start the real main controller on a fake
 * browser backend whose jar the test fills, and a recording sink takes the place of the process's
 * cookie store. A test changes the jar on the UI thread through OnUi, lets the controller or the
 * jar watch react, and then compares what Take returns with the expected filings. The panel, the
 * sink and the backend factory are process-wide, so the fixture sets them up and puts them back
 * around each test.
 */
#include "Sysweld/ZYLSysDlgWebView.m/zyl_sys_dlg_webview_cookies.h"

#include <gtest/gtest.h>
#include <clocale>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "Sysweld/KX0HTTP.m/qal_http_cookie.h"
#include "Sysweld/ZYLSysDlgWebView.m/zyl_sys_dlg_webview_cookie_text.h"
#include "Sysweld/ZYLSysDlgWebView.m/zyl_sys_panel_host.h"
#include "Sysweld/ZYLSysDlgWebView.m/zyl_sys_panel_test_support.h"
#include "Sysweld/ZYLSysDlgWebView.m/zyl_sys_simple_dlg.h"
#include "platform/browser_cookies_fake_test_support.h"
#include "platform/browser_host_fake_test_support.h"

namespace {

using namespace std::chrono_literals;
using platform::BrowserBackend;
using platform::BrowserCookie;
using platform::browser_testing::FakeBrowserBackend;
using platform::browser_testing::FakeBrowserCookies;
using platform::browser_testing::FakeScript;
using platform::browser_testing::RunOnUi;

// The expiry is -1 for a session cookie, and sameSite is 0 for None, 1 for Lax and 2 for Strict.
// The two flags at the end are secure, then httpOnly; swapping them changes which jar changes are
// filed.
BrowserCookie Cookie(const std::string& name, const std::string& value, const std::string& domain,
                     const std::string& path, double expires, int sameSite, bool secure, bool httpOnly) {
  BrowserCookie cookie;
  cookie.name = name;
  cookie.value = value;
  cookie.domain = domain;
  cookie.path = path;
  cookie.expires = expires;
  cookie.sameSite = sameSite;
  cookie.secure = secure;
  cookie.httpOnly = httpOnly;
  return cookie;
}

// std::tm counts years from 1900 and months from 0, so June 2021 becomes 121 and 5. timegm reads
// the fields as UTC, where mktime would shift them by the machine's time zone.
double Utc(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  return static_cast<double>(timegm(&tm));
}

// The first two rows differ only in the "." before the domain, which alone decides whether Domain
// appears. The row with sameSite 7 pins the empty "SameSite=" of an unknown value, and the row
// with nameValueOnly shows that it drops all attributes, even when each of them is set.
TEST(CookieText, TheBrowsersCookieAsSetCookieText) {
  const double june = Utc(2021, 6, 9, 10, 18, 14);
  const struct {
    BrowserCookie cookie;
    bool nameValueOnly;
    const char* text;
  } cases[] = {
      {Cookie("sid", "1", "example.com", "/", -1, 1, true, true), false, "sid=1; Path=/; SameSite=Lax; Secure; HttpOnly"},
      {Cookie("sid", "1", ".example.com", "/", -1, 1, true, true), false,
       "sid=1; Path=/; Domain=.example.com; SameSite=Lax; Secure; HttpOnly"},
      {Cookie("a", "b", "h", "", june, 0, false, false), false, "a=b; Expires=Wed, 09 Jun 2021 10:18:14 GMT; SameSite=None"},
      {Cookie("a", "b", "h", "/p", -1, 2, false, false), false, "a=b; Path=/p; SameSite=Strict"},
      {Cookie("a", "b", "h", "/p", -1, 7, false, false), false, "a=b; Path=/p; SameSite="},
      {Cookie("a", "b", ".h", "/p", june, 2, true, true), true, "a=b"},
      {Cookie("a", "", "h", "", -1, 0, false, false), false, "a=; SameSite=None"},
  };
  for (const auto& c : cases) EXPECT_EQ(CookieToSetCookieText(&c.cookie, c.nameValueOnly), c.text) << c.text;
  // No cookie gives an empty text, not a crash.
  EXPECT_EQ(CookieToSetCookieText(nullptr, false), "");
  // Afternoon hours on the 24-hour clock; nothing for what cannot be a date.
  EXPECT_EQ(CookieExpiresText(Utc(2021, 6, 9, 13, 2, 3)), "Wed, 09 Jun 2021 13:02:03 GMT");
  // -5 fails the check for negative numbers. 1e300 is finite, so it is the upper limit that stops
  // it before the cast to an integer.
  EXPECT_EQ(CookieExpiresText(-5), "");
  EXPECT_EQ(CookieExpiresText(1e300), "");
}

// A German locale would turn "Tue" and "Dec" into "Di" and "Dez" if the text came from a
// locale-aware formatter, and a receiver of the cookie could not read that date.
TEST(CookieText, ExpiresKeepsEnglishNamesAndTheTwentyFourHourClockUnderAGermanLocale) {
  // Copied into a string, because a later setlocale call may overwrite the text the pointer refers
  // to.
  const std::string previous = std::setlocale(LC_ALL, nullptr);
  // The two spellings name the same locale on different systems; the second is tried only when the
  // first is not found.
  if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr && std::setlocale(LC_ALL, "de_DE.utf8") == nullptr) {
    GTEST_SKIP() << "no German locale here (tools/install-deps.sh generates de_DE.UTF-8)";
  }
  const std::string text = CookieExpiresText(Utc(2021, 12, 14, 13, 2, 3));
  // The locale belongs to the whole process, so it is put back before the check; the tests that
  // follow would otherwise run in German.
  std::setlocale(LC_ALL, previous.c_str());
  EXPECT_EQ(text, "Tue, 14 Dec 2021 13:02:03 GMT");
}

// Sends each cookie to Set-Cookie text, through the store's parser and back. The rows cover what
// is easily lost on the way: a host-only domain, a domain with its ".", a value that holds "=", an
// IP address as host, and cookies with and without an expiry.
TEST(CookieText, FieldsToTextToStoreCookieGiveTheSameFields) {
  const double later = Utc(2031, 3, 4, 5, 6, 7);
  const BrowserCookie cases[] = {
      Cookie("host", "only", "login.example.com", "/", -1, 0, false, false),
      Cookie("dom", "v=1", ".example.com", "/app", later, 2, true, true),
      Cookie("lax", "x", "127.0.0.1", "/a/b", later, 1, false, true),
  };
  for (const BrowserCookie& cookie : cases) {
    const std::string text = "Set-Cookie: " + CookieToSetCookieText(&cookie, false);
    const QALHttpCookie parsed(BrowserCookieUrl(cookie).c_str(), text.c_str());
    // Stops here when the parse fails, since comparing the fields would then only add noise.
    ASSERT_EQ(parsed.valid, 1) << text;
    ASSERT_TRUE(parsed.domainAccepted) << text;
    const BrowserCookie back = BrowserCookieFromQALHttpCookie(parsed);
    EXPECT_EQ(back.name, cookie.name) << text;
    EXPECT_EQ(back.value, cookie.value) << text;
    // The "." that BrowserCookieUrl takes off has to be back, and a host-only cookie must not have
    // gained one.
    EXPECT_EQ(back.domain, cookie.domain) << text;
    EXPECT_EQ(back.path, cookie.path) << text;
    EXPECT_EQ(back.expires, cookie.expires) << text;
    EXPECT_EQ(back.sameSite, cookie.sameSite) << text;
    EXPECT_EQ(back.secure, cookie.secure) << text;
    EXPECT_EQ(back.httpOnly, cookie.httpOnly) << text;
  }
}

// A search for the changed text inside the whole string would get some of these rows wrong: in
// "ba=1; a=1" the text "a=1" appears twice, and a new order of the same cookies is no change. In
// "a=1" to "a=11" the old pair is still the beginning of the new one, yet the value differs.
TEST(CookieText, TheChangedCookieComesFromComparingBothListsAsMaps) {
  const struct {
    const char* before;
    const char* after;
    const char* name;  // null: none
  } cases[] = {
      {"a=1", "a=1; b=2", "b"},
      {"", "b=2", "b"},
      {"a=1; b=2", "a=1; b=3", "b"},
      {"b=2; a=1", "a=1; b=2", nullptr},  // the same cookies in another order
      {"a=1; b=2", "a=1", nullptr},       // a deletion names nothing to copy
      {"a=1", "ba=1; a=1", "ba"},         // not the "a=1" inside "ba=1"
      {"a=1", "a=11", "a"},
      {"a=1", "a=1; orphan", nullptr},    // no "=": no name
      {"x=1;y=2", "x=1; y=2; z=", "z"},
  };
  for (const auto& c : cases) {
    const auto name = ChangedCookieName(c.before, c.after);
    if (c.name == nullptr) {
      EXPECT_FALSE(name.has_value()) << c.before << " -> " << c.after;
    } else {
      EXPECT_EQ(name.value_or("<none>"), c.name) << c.before << " -> " << c.after;
    }
  }
}

// In the third row the new value itself holds the end marker; since the marker is looked for at
// the very end of the message, the value comes through whole. The fifth row has the end marker but
// no middle one: both begin with ">VqnewCOOKIES", and only the "<" after it makes the middle.
TEST(CookieText, TheCookieChangeMessage) {
  const struct {
    const char* message;
    bool good;
    const char* before;
    const char* after;
  } cases[] = {
      {"VqprevCOOKIES<a=1>VqnewCOOKIES<a=1; b=2>VqnewCOOKIESend", true, "a=1", "a=1; b=2"},
      {"VqprevCOOKIES<>VqnewCOOKIES<b=2>VqnewCOOKIESend", true, "", "b=2"},
      {"VqprevCOOKIES<a=1>VqnewCOOKIES<a=>VqnewCOOKIESend; b=2>VqnewCOOKIESend", true, "a=1",
       "a=>VqnewCOOKIESend; b=2"},
      {"VqprevCOOKIES<a=1>VqnewCOOKIES<b=2", false, "", ""},
      {"VqprevCOOKIES<a=1; b=2>VqnewCOOKIESend", false, "", ""},
      {"{\"login_name\":\"u\"}", false, "", ""},
      {"VqprevCOOKIES<", false, "", ""},
  };
  for (const auto& c : cases) {
    std::string before;
    std::string after;
    EXPECT_EQ(ParseCookieChangeMessage(c.message, before, after), c.good) << c.message;
    // The two texts are compared for good messages only, as a refused one doesn't fill them.
    if (c.good) {
      EXPECT_EQ(before, c.before) << c.message;
      EXPECT_EQ(after, c.after) << c.message;
    }
  }
  // Recognising a message needs just the prefix, case included. A broken message is therefore
  // still taken for a cookie change, and the parser then refuses it.
  EXPECT_TRUE(IsCookieChangeMessage("VqprevCOOKIES<x"));
  EXPECT_FALSE(IsCookieChangeMessage("vqprevCOOKIES<x"));
}

TEST(CookieText, TracesShowNamesAndValueLengthsOnly) {
  // After a "Set-Cookie:" header the text is cut at the first ";", so Path and Domain don't show
  // up as cookies. The next text has no header, and all its pairs are cookies.
  EXPECT_EQ(CookieTextForTrace("Set-Cookie: sid=secret; Path=/; Domain=.x"), "sid=<6 bytes>");
  EXPECT_EQ(CookieTextForTrace("a=1; bb=secret"), "a=<1 bytes>; bb=<6 bytes>");
  EXPECT_EQ(CookieForTrace(Cookie("t", "secret", "h", "/", -1, 0, false, false)), "t=<6 bytes>");
}

// What reached the store, as the recording sink saw it.
struct Filed {
  std::string url;
  std::string text;
  unsigned flags;
};

// The main controller on the scripted backend with a scripted jar, its
// filings recorded.
class CookieExchange : public ::testing::Test {
 protected:
  // The order matters. The reset comes first, so the jar watch forgets the jar of an earlier test.
  // The script, the factory and the sink must be in place before the controller starts, because
  // starting it builds the backend, begins the jar watch and may file cookies at once.
  void SetUp() override {
    panel_testing::DataRoot();
    ZYLSysResetPanelForTests();
    script_ = std::make_shared<FakeScript>();
    script_->cookies = &jar_;
    ZYLSysSetPanelBackendFactory([script = script_] { return std::make_unique<FakeBrowserBackend>(script); });
    ZYLSysSetPanelRequestDeadline(30s);
    // The sink is called on the UI thread while the test reads from its own, hence the lock. It
    // records before it answers, so a cookie the store refuses is in the list too.
    SetDlgWebViewCookieSinkForTest([this](const char* url, const char* text, unsigned flags) {
      const std::lock_guard<std::mutex> lock(mutex_);
      filed_.push_back({url, text, flags});
      // "Set-Cookie: " is 12 characters long, so index 12 is the first letter of the cookie's
      // name.
      return text[12] == 'r' ? E_FAIL : S_OK;  // "Set-Cookie: r..." is refused by the store
    });
    main_ = SimpleDlg::GetMainControler();
    ASSERT_EQ(StartSimpleDlgThread(main_), S_OK);
  }
  // The panel goes first: its backend uses jar_ and the sink writes to filed_, and both must still
  // exist while the UI thread can run. An empty sink then brings QALSysSetCookie back.
  void TearDown() override {
    ZYLSysResetPanelForTests();
    ZYLSysSetPanelBackendFactory(nullptr);
    ZYLSysSetPanelRequestDeadline(60s);
    SetDlgWebViewCookieSinkForTest(nullptr);
  }
  // Returns the filings and empties the list, so a check sees just what came since the last Take.
  std::vector<Filed> Take() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(filed_, {});
  }
  // Runs on the UI thread, as the engine would.
  void OnUi(std::function<void()> action) {
    // ASSERT_TRUE leaves this helper only; a test goes on after a failed OnUi, though it is marked
    // as failed.
    ASSERT_TRUE(RunOnUi(ZYLSysPanelHost(), [&](BrowserBackend&) { action(); }));
  }

  // Declared before script_, which holds a bare pointer to it, and so destroyed after it.
  FakeBrowserCookies jar_;
  std::shared_ptr<FakeScript> script_;
  // Comes from GetMainControler and is not deleted by the fixture.
  SimpleDlg* main_ = nullptr;
  std::mutex mutex_;  // guards filed_
  std::vector<Filed> filed_;
};

TEST_F(CookieExchange, AReadFilesEveryCookieOfTheUrlHttpOnlyIncludedWithFlagsSixBeforeItReturns) {
  const double later = Utc(2031, 1, 1, 0, 0, 0);
  OnUi([&] {
    // Assigned directly and without a call to Changed, so this tests the read on request and not
    // the watch. The cookie of else.org must be left out, since it doesn't belong to the URL that
    // is asked for.
    jar_.jar = {Cookie("s", "1", "login.example.com", "/", -1, 1, true, true),
                Cookie("p", "22", ".example.com", "/", later, 0, false, false),
                Cookie("other", "3", "else.org", "/", -1, 0, false, false)};
  });
  // Drops whatever the start of the panel may have filed, so the count below is that of the
  // request alone.
  Take();
  EXPECT_EQ(main_->RequestCookies(QALUnicodeString::FromUTF8("https://login.example.com/cas")), S_OK);
  // 1 is the controller's result for success and 2 the one for failure; RunCookieRequest sets it
  // along with the return value.
  EXPECT_EQ(main_->Result(), 1);
  const std::vector<Filed> filed = Take();
  // Checked straight after the call with no waiting: RequestCookies is answered once its cookies
  // are filed, and the look-up that asked relies on that.
  ASSERT_EQ(filed.size(), 2u);
  EXPECT_EQ(filed[0].url, "https://login.example.com/cas");
  // The session cookie a script can't read is filed here, without a Domain because it is
  // host-only.
  EXPECT_EQ(filed[0].text, "Set-Cookie: s=1; Path=/; SameSite=Lax; Secure; HttpOnly\r\n");
  EXPECT_EQ(filed[0].flags, 6u);
  EXPECT_EQ(filed[1].text, "Set-Cookie: p=22; Path=/; Domain=.example.com; Expires=Wed, 01 Jan 2031 00:00:00 GMT; "
                           "SameSite=None\r\n");

  // A failed read is a failure, not an empty success.
  OnUi([&] { jar_.failReads = true; });
  // The jar answers with a negative error: nothing is filed, and the completion turns the error
  // into E_FAIL.
  EXPECT_EQ(main_->RequestCookies(QALUnicodeString::FromUTF8("https://login.example.com/")), E_FAIL);
  EXPECT_EQ(main_->Result(), 2);
}

TEST_F(CookieExchange, AWriteReachesTheBrowserAndARefusedOrForeignOneFails) {
  const double later = Utc(2031, 1, 1, 0, 0, 0);
  // The path has to come from the Path attribute, "/a", and not from the URL's "/a/".
  EXPECT_EQ(main_->SetCookiesForQALHttpClient(QALUnicodeString::FromUTF8("https://login.example.com/a/"),
                                              QALUnicodeString::FromUTF8("Set-Cookie: w=42; Path=/a")),
            S_OK);
  EXPECT_EQ(main_->Result(), 1);
  // This text has no "Set-Cookie: " in front; NormaliseSetCookie adds it before the parse.
  // "SameSite=strict" in small letters must still arrive as 2.
  EXPECT_EQ(main_->SetCookiesForQALHttpClient(
                QALUnicodeString::FromUTF8("https://login.example.com/"),
                QALUnicodeString::FromUTF8("d=7; Domain=example.com; Expires=Wed, 01 Jan 2031 00:00:00 GMT; "
                                           "SameSite=strict; Secure; HttpOnly")),
            S_OK);
  std::vector<BrowserCookie> jar;
  // Copied on the UI thread, where the panel uses the jar, so the checks below can read the copy
  // from the test's thread.
  OnUi([&] { jar = jar_.jar; });
  ASSERT_EQ(jar.size(), 2u);
  EXPECT_EQ(jar[0].name, "w");
  EXPECT_EQ(jar[0].value, "42");
  EXPECT_EQ(jar[0].domain, "login.example.com");
  EXPECT_EQ(jar[0].path, "/a");
  EXPECT_EQ(jar[0].expires, -1);  // no Expires: a session cookie
  EXPECT_EQ(jar[1].domain, ".example.com");
  EXPECT_EQ(jar[1].expires, later);
  EXPECT_EQ(jar[1].sameSite, 2);
  EXPECT_TRUE(jar[1].secure);
  EXPECT_TRUE(jar[1].httpOnly);

  // Another site's domain, a public suffix, no cookie: refused before the
  // browser sees them.
  for (const char* text : {"Set-Cookie: f=1; Domain=example.org", "Set-Cookie: f=1; Domain=com", "Set-Cookie: =",
                           "Set-Cookie: s=1; Secure"}) {
    const char* url = std::string(text).find("Secure") != std::string::npos ? "http://login.example.com/"
                                                                             : "https://login.example.com/";
    EXPECT_EQ(main_->SetCookiesForQALHttpClient(QALUnicodeString::FromUTF8(url), QALUnicodeString::FromUTF8(text)),
              E_FAIL)
        << text;
    // This refusal happens before any request reaches the UI thread, so SetCookiesForQALHttpClient
    // has to set the result itself.
    EXPECT_EQ(main_->Result(), 2) << text;
  }
  // The browser refuses it: a failure too.
  OnUi([&] { jar_.refuseAdd = true; });
  // The cookie is a good one for its URL, so it passes the parse, and the failure can come only
  // from the jar's answer to Add.
  EXPECT_EQ(main_->SetCookiesForQALHttpClient(QALUnicodeString::FromUTF8("https://login.example.com/"),
                                              QALUnicodeString::FromUTF8("Set-Cookie: x=1")),
            E_FAIL);
  EXPECT_EQ(main_->Result(), 2);
  OnUi([&] { jar = jar_.jar; });
  // Still the two cookies from the beginning: none of the refused ones got in.
  EXPECT_EQ(jar.size(), 2u);
}

TEST_F(CookieExchange, DeleteAllLeavesNoneAndWithoutAJarEveryOperationFails) {
  OnUi([&] { jar_.jar = {Cookie("a", "1", "h", "/", -1, 0, false, false)}; });
  EXPECT_EQ(main_->DeleteAllCookie(), S_OK);
  EXPECT_EQ(main_->Result(), 1);
  // Starts at 1, so a look at the jar that never ran can't pass for an empty jar.
  std::size_t left = 1;
  OnUi([&] { left = jar_.jar.size(); });
  EXPECT_EQ(left, 0u);

  {
    // The UI thread's backend shares this script, so the pointer is changed under the script's own
    // lock.
    const std::lock_guard<std::mutex> lock(script_->mutex);
    script_->cookies = nullptr;
  }
  // Without a jar the request has to answer E_FAIL by itself. A request that never called its
  // completion would hold the caller until the deadline.
  EXPECT_EQ(main_->DeleteAllCookie(), E_FAIL);
  EXPECT_EQ(main_->Result(), 2);
  EXPECT_EQ(main_->RequestCookies(QALUnicodeString::FromUTF8("https://h/")), E_FAIL);
  EXPECT_EQ(main_->SetCookiesForQALHttpClient(QALUnicodeString::FromUTF8("https://h/"),
                                              QALUnicodeString::FromUTF8("Set-Cookie: a=1")),
            E_FAIL);
}

TEST_F(CookieExchange, AScriptsCookieChangeCopiesThePersistentCookiesOfThatNameOnly) {
  const double later = Utc(2031, 1, 1, 0, 0, 0);
  OnUi([&] {
    // The message names "b". Of these four, "a" has another name, the "b" under "/x" is a session
    // cookie, and "bb" merely begins with the name, which leaves one to file.
    jar_.jar = {Cookie("a", "1", "h.example", "/", later, 0, false, false),
                Cookie("b", "2", "h.example", "/", later, 0, false, false),
                Cookie("b", "2", "h.example", "/x", -1, 0, false, false),
                Cookie("bb", "2", "h.example", "/", later, 0, false, false)};
  });
  Take();
  // 1 is neither S_OK nor E_FAIL, so the check shows that the handler really answered.
  int answered = 1;
  ASSERT_TRUE(RunOnUi(ZYLSysPanelHost(), [&](BrowserBackend& backend) {
    answered = SimpleDlgCookieChangeMessage(*main_, backend, "https://h.example/page",
                                            "VqprevCOOKIES<a=1>VqnewCOOKIES<a=1; b=2>VqnewCOOKIESend");
  }));
  EXPECT_EQ(answered, S_OK);
  std::vector<Filed> filed = Take();
  // The fake jar answers its reads at once here, so the filing is already done when the UI call is
  // over.
  ASSERT_EQ(filed.size(), 1u);
  EXPECT_EQ(filed[0].url, "https://h.example/page");
  EXPECT_EQ(filed[0].text, "Set-Cookie: b=2; Path=/; Expires=Wed, 01 Jan 2031 00:00:00 GMT; SameSite=None\r\n");
  EXPECT_EQ(filed[0].flags, 6u);

  // The first message lacks the end marker and the second the middle one. Both carry the prefix,
  // so the parser has to refuse them.
  for (const char* message : {"VqprevCOOKIES<a=1>VqnewCOOKIES<a=1; b=2", "VqprevCOOKIES<a=1; b=2>"}) {
    ASSERT_TRUE(RunOnUi(ZYLSysPanelHost(), [&](BrowserBackend& backend) {
      answered = SimpleDlgCookieChangeMessage(*main_, backend, "https://h.example/", message);
    }));
    EXPECT_EQ(answered, E_FAIL) << message;
  }
  // The message is well formed, so its size alone can refuse it: 46 characters of markers and name
  // around 262144 of value make 262190, over the limit of 262144.
  const std::string huge = "VqprevCOOKIES<>VqnewCOOKIES<b=" + std::string(kCookieChangeMessageMax, 'x') +
                           ">VqnewCOOKIESend";
  ASSERT_TRUE(RunOnUi(ZYLSysPanelHost(), [&](BrowserBackend& backend) {
    answered = SimpleDlgCookieChangeMessage(*main_, backend, "https://h.example/", huge);
  }));
  EXPECT_EQ(answered, E_FAIL);
  // Covers the two broken messages and the oversized one together: a refused message must not lead
  // to a read that files something.
  EXPECT_TRUE(Take().empty());
}

TEST_F(CookieExchange, TheJarsChangesAreFiledSessionCookiesScriptsCanReadExcepted) {
  // The main controller's view is ready: the jar is watched.
  bool watched = false;
  // SetUp started the controller, and the watch has to begin with that, without a call from the
  // test.
  OnUi([&] { watched = jar_.Watched(); });
  ASSERT_TRUE(watched);
  const double later = Utc(2031, 1, 1, 0, 0, 0);
  OnUi([&] {
    jar_.Receive(Cookie("srv", "abc", "login.example.com", "/", -1, 1, true, true));   // server, HttpOnly
    jar_.Receive(Cookie("jss", "1", "login.example.com", "/", -1, 0, false, false));   // script, session
    jar_.Receive(Cookie("jsp", "2", "login.example.com", "/", later, 0, false, false));  // persistent
    jar_.Changed();  // nothing new
    jar_.Receive(Cookie("jsp", "3", "login.example.com", "/", later, 0, false, false));
    jar_.Receive(Cookie("rej", "1", ".example.com", "/", later, 0, false, false));  // the store refuses it
  });
  std::vector<Filed> filed = Take();
  // The four are "srv", "jsp" with 2, "jsp" with 3, and "rej". "jss" is missing as a session
  // cookie scripts can read, and the bare Changed finds the snapshot equal to the jar.
  ASSERT_EQ(filed.size(), 4u);
  EXPECT_EQ(filed[0].url, "https://login.example.com/");
  EXPECT_EQ(filed[0].text, "Set-Cookie: srv=abc; Path=/; SameSite=Lax; Secure; HttpOnly\r\n");
  EXPECT_EQ(filed[1].url, "http://login.example.com/");
  // rfind with position 0 looks at the beginning only, so this asks whether the text starts with
  // the cookie.
  EXPECT_EQ(filed[1].text.rfind("Set-Cookie: jsp=2;", 0), 0u);
  EXPECT_EQ(filed[2].text.rfind("Set-Cookie: jsp=3;", 0), 0u);
  // The "." of ".example.com" is gone from the URL. The store refused this cookie, but the
  // snapshot was kept before the filing, so the next change doesn't file it again.
  EXPECT_EQ(filed[3].url, "http://example.com/");
  for (const Filed& f : filed) EXPECT_EQ(f.flags, 6u);

  // Gone from the jar (a server or a script expired them): the store
  // forgets them too.
  OnUi([&] {
    // Both cookies are removed before the single Changed, so one comparison with the snapshot has
    // to find two removals.
    std::erase_if(jar_.jar, [](const BrowserCookie& c) { return c.name == "jsp" || c.name == "srv"; });
    jar_.Changed();
  });
  filed = Take();
  std::vector<std::string> names;
  for (const Filed& f : filed) {
    EXPECT_NE(f.text.find("; Max-Age=0"), std::string::npos) << f.text;
    // Takes the name out of the text: in "Set-Cookie: jsp=" the "=" is at 15, and 15 - 12 gives
    // the 3 letters "jsp".
    names.push_back(f.text.substr(12, f.text.find('=') - 12));
  }
  // Sorted, so the test doesn't depend on the order in which the watch files removals.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"jsp", "srv"}));
}

// The panel's own delete-all (a login's preparation, before it hands the
// browser the store's cookies) is no news for the store: nothing is filed,
// and the watch goes on from the emptied jar.
TEST_F(CookieExchange, ThePanelsOwnDeleteAllIsNotFiledInTheStore) {
  // Two parts follow: a delete-all with no read out, then one that begins while a read is still
  // waiting for its answer. The second depends on the watch's epoch, which changes at the pause
  // and again at the resume.
  const double later = Utc(2031, 1, 1, 0, 0, 0);
  OnUi([&] {
    jar_.Receive(Cookie("srv", "abc", "login.example.com", "/", -1, 1, true, true));
    jar_.Receive(Cookie("jsp", "2", "login.example.com", "/", later, 0, false, false));
  });
  // Both cookies are in the snapshot now. Without the pause, the delete-all would file two
  // removals and so empty the store as well.
  ASSERT_EQ(Take().size(), 2u);
  EXPECT_EQ(main_->DeleteAllCookie(), S_OK);
  std::vector<Filed> filed = Take();
  EXPECT_TRUE(filed.empty()) << "filed after the panel's delete-all: " << (filed.empty() ? "" : filed[0].text);
  // A read that was out when the delete-all began is dropped, not diffed.
  OnUi([&] {
    jar_.Receive(Cookie("srv", "abc", "login.example.com", "/", -1, 1, true, true));
    // "srv" was read and filed at once. From here on answers are held back, so the read for "late"
    // is still out when the delete-all begins.
    jar_.deferReads = true;
    jar_.Receive(Cookie("late", "1", "login.example.com", "/", -1, 1, true, true));
  });
  filed = Take();
  ASSERT_EQ(filed.size(), 1u);
  EXPECT_EQ(filed[0].text.rfind("Set-Cookie: srv=abc;", 0), 0u);
  EXPECT_EQ(main_->DeleteAllCookie(), S_OK);
  OnUi([&] {
    // The first answer carries the epoch from before the pause and is dropped, "late" included.
    // Since the resume marked the watch as stale, dropping it asks for one more read, which the
    // second call answers from the emptied jar.
    jar_.AnswerReads();  // the read from before the delete-all, and the one after it
    jar_.AnswerReads();
    jar_.deferReads = false;
  });
  filed = Take();
  EXPECT_TRUE(filed.empty()) << "filed after the second delete-all: " << (filed.empty() ? "" : filed[0].text);
  // Afterwards the jar's news are filed again.
  OnUi([&] { jar_.Receive(Cookie("next", "1", "login.example.com", "/", -1, 1, true, true)); });
  filed = Take();
  ASSERT_EQ(filed.size(), 1u);
  EXPECT_EQ(filed[0].text.rfind("Set-Cookie: next=1;", 0), 0u);
}

TEST_F(CookieExchange, ARequestFromTheUiThreadItselfFailsAtOnceInsteadOfWaitingForItself) {
  // The three start at 0, the value of S_OK, so a call that never ran can't look like the expected
  // failure.
  int read = 0;
  int written = 0;
  int deleted = 0;
  const auto started = std::chrono::steady_clock::now();
  OnUi([&] {
    read = main_->RequestCookies(QALUnicodeString::FromUTF8("https://h/"));
    // The cookie itself is acceptable, so it passes the parse and the refusal comes from the check
    // for the UI thread.
    written = main_->SetCookiesForQALHttpClient(QALUnicodeString::FromUTF8("https://h/"),
                                                QALUnicodeString::FromUTF8("Set-Cookie: a=1"));
    deleted = main_->DeleteAllCookie();
  });
  EXPECT_EQ(read, E_FAIL);
  EXPECT_EQ(written, E_FAIL);
  EXPECT_EQ(deleted, E_FAIL);
  // A call that waited for its own thread would end in E_FAIL too, but only after 30 seconds. The
  // time is what tells a refusal from a deadline that ran out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);  // not the 30 s deadline
}

TEST_F(CookieExchange, ChangesWhileTheJarIsBeingReadCostOneMoreReadNotOneEach) {
  int reads = 0;
  OnUi([&] {
    jar_.deferReads = true;
    // Starting the watch has already read the jar, so the test counts from here.
    const int before = jar_.allReads;
    for (int i = 0; i < 100; ++i) {
      // HttpOnly, so these session cookies are ones the watch files. The first sends a read out;
      // the other 99 arrive during it and merely mark the watch as stale.
      jar_.Receive(Cookie("c" + std::to_string(i), "1", "h.example", "/", -1, 0, false, true));
    }
    jar_.AnswerReads();  // the first read sees a stale jar: one more follows
    jar_.AnswerReads();
    jar_.AnswerReads();  // nothing left to answer
    reads = jar_.allReads - before;
  });
  // One read for the first change and one for the 99 after it; a read for each change would make
  // it 100.
  EXPECT_EQ(reads, 2);
  // The first read's snapshot keeps its cookies from being filed again by the second, however the
  // 100 are spread over the two.
  EXPECT_EQ(Take().size(), 100u);  // every cookie filed once
}

// A jar that holds cookies when the watch starts (the engine may answer the
// first read after a page has already set its cookies): they are filed, not
// taken in silently as the first snapshot.
class CookieExchangeFilledJar : public CookieExchange {
 protected:
  void SetUp() override {
    // Filled before the base SetUp, because that starts the controller and with it the watch; any
    // later, the cookies would come in as ordinary changes.
    jar_.jar = {Cookie("early", "1", "login.example.com", "/", -1, 0, true, true),
                Cookie("script", "2", "login.example.com", "/", -1, 0, false, false)};
    CookieExchange::SetUp();
  }
};

TEST_F(CookieExchangeFilledJar, WhatTheJarHoldsWhenTheWatchStartsIsFiled) {
  const std::vector<Filed> filed = Take();
  // The watch starts with an empty snapshot, so both cookies count as new. "early" is filed as
  // HttpOnly, while "script" falls under the usual exception for session cookies that scripts can
  // read.
  ASSERT_EQ(filed.size(), 1u);
  EXPECT_EQ(filed[0].text, "Set-Cookie: early=1; Path=/; SameSite=None; Secure; HttpOnly\r\n");
  EXPECT_EQ(filed[0].flags, 6u);
}

}  // namespace
