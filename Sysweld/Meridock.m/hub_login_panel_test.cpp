// The hub and its login panel: only Meridock carries the browser panel and the
// browser entry points of the cookie store; the helper keeps "no web view".
// Without a display a login fails at once.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "Sysweld/KX0HTTP.m/zyl_communication_hub.h"
#include "Sysweld/KX0HTTP.m/zyl_sys_login_services.h"

#include "Sysweld/Meridock.m/hub_program_test_support.h"
#include "platform/process_test_support.h"

namespace {

using HubProgramTest = hub_testing::HubProgramTest;

// The demangled names a program defines (nm, an independent tool).
std::string DefinedSymbols(const std::string& program) {
  int status = -1;
  const std::string out = platform::testing::CommandOutput("nm -C --defined-only " + program, &status);
  EXPECT_EQ(status, 0) << "nm failed on " << program << ": " << out.substr(0, 2000);
  return out;
}

bool Has(const std::string& symbols, const std::string& name) { return symbols.find(name) != std::string::npos; }

// The link decides which entry points a program has: the hub the panel's,
// which forward to the browser; the helper the stand-in, and none of the
// panel's code (so nothing of it can be entered under "ZYLSysDlgWebView" in
// the helper's table of functions bound by name).
TEST(HubLoginPanelLink, OnlyTheHubCarriesTheBrowserPanel) {
  const std::string hub = DefinedSymbols(MERIDOCK_BINARY);
  for (const char* name : {" IsWebview2EnvAvailable()", " FuncGetCookiesWebView2(", " FuncSetCookiesWebView2(",
                           " FuncDeleteAllCookieWebview2()", " DlgWebView::Create(",
                           " dlg_webview::FuncSetCookiesWebView2(", " DlgWebViewPanelFactory("}) {
    EXPECT_TRUE(Has(hub, name)) << "Meridock does not define" << name;
  }
  const std::string helper = DefinedSymbols(TESSMIRE_BINARY);
  EXPECT_TRUE(Has(helper, " IsWebview2EnvAvailable()")) << "Tessmire has no stand-in of the browser entry points";
  for (const char* name : {"DlgWebView", "dlg_webview::", "SimpleDlg", "DlgWebViewPanelFactory", "webkit_"}) {
    EXPECT_FALSE(Has(helper, name)) << "Tessmire carries the login panel's " << name;
  }
  int status = -1;
  const std::string undefined = platform::testing::CommandOutput(
      "nm -u " TESSMIRE_BINARY " | grep -c -e webkit_ -e gtk_widget_ || true", &status);
  EXPECT_EQ(undefined, "0\n") << "Tessmire links the browser engine or the toolkit";
}

// Without a display the panel cannot be made: LoginCas answers a negative
// code within seconds, never 0 (the web view is not forbidden here, so the
// browser panel is the one asked for).
TEST_F(HubProgramTest, LoginWithoutADisplayFailsAtOnce) {
  const std::string out = Run(R"PY(
env = dict(os.environ, ZYLSysTrace="-f hub.txt HUBTRACE ZYLSysDlg ZYLSysDlgWebView")
for name in ("DISPLAY", "WAYLAND_DISPLAY", "ZYLSysDlgDisableWebView", "ZYLCommunicationHub"):
    env.pop(name, None)
port = free_port()
p = start(["-Port=%d" % port, "-LoginWithUI"], port, env=env)
begun = time.monotonic()
body = command(port, "/VqHub/LoginCas?Url=" + "https%3A%2F%2F127.0.0.1%3A9%2Fcas").decode()
took = time.monotonic() - begun
print("answer", body)
print("within seconds", took < 60, "(%.1f s)" % took)
exit_hub(port)
code = p.wait(timeout=60)
print("exit", code)
if code != 0 or not body.startswith("-"):
    print("hub stderr:", p.stderr.read().decode()[-3000:])
    import glob
    for f in glob.glob("ZYLSysTrace/*/hub.txt"):
        print("trace tail:", open(f).read()[-3000:])
)PY");
  EXPECT_NE(out.find("answer -2147467259\n"), std::string::npos) << out;
  EXPECT_NE(out.find("within seconds True"), std::string::npos) << out;
  EXPECT_NE(out.find("exit 0\n"), std::string::npos) << out;
}

// A program of the session logs in through the hub with its user name and
// password (the hub-on road: the credentials in the command's POST body);
// the hub's login window fills the form and submits it by itself. Run by the
// GUI test hub_login_gui with the hub's port in ZYLCommunicationHub and the
// credentials in the environment (never on a command line).
TEST(HubAutofillChild, LogsInThroughTheHubsWindow) {
  const char* url = std::getenv("HUB_AUTOFILL_URL");
  if (url == nullptr) GTEST_SKIP() << "run by the GUI test hub_login_gui";
  ASSERT_TRUE(IsZYLCommunicationHubOn());
  ZYLSysLoginRequest request(1, nullptr);
  const ZYLSysResult result =
      request.LoginCas(url, std::getenv("HUB_AUTOFILL_USER"), std::getenv("HUB_AUTOFILL_PASSWORD"), nullptr);
  std::printf("AUTOFILL_RESULT %d\n", static_cast<int>(result));
  EXPECT_EQ(result, 0);
}

}  // namespace
