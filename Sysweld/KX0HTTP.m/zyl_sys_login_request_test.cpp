// The login requests: the URLs they build, the transient answer, and the
// hub-off road against the Python stand-in of the CAS and identity service
// (zyl_sys_sso_standin.py, started by zyl_sys_sso_test_support.h).
#include "Sysweld/KX0HTTP.m/zyl_sys_login_request.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <cstdlib>
#include <string>
#include <functional>
#include <thread>
#include <vector>

#include "Sysweld/KX0HTTP.m/qal_http_driver.h"
#include "Sysweld/KX0HTTP.m/qal_sys_cookie_test_support.h"
#include "Sysweld/KX0HTTP.m/zyl_communication_hub.h"
#include "Sysweld/KX0HTTP.m/zyl_sys_login_services.h"
#include "Sysweld/KX0HTTP.m/zyl_sys_sso_test_support.h"
#include "Sysweld/KX0HTTP.m/zyl_sys_web_panel_app.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_args.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_load_function.h"
#include "platform/test_seams_test_support.h"

namespace {

// Checks the URL and answer helpers with plain tables, then the login requests on both roads. The
// hub-off fixture runs real logins against a local server and registers a fake credentials update,
// whose atomics show how often and with what value it was called. The hub-on road needs two tests:
// the outer one starts a Python hub and runs the inner one in a child process. Those two share a
// scratch folder, where the child writes the next answer and reads back what the hub has seen.
TEST(ZYLSysLoginRequestUrls, LoginUrlTable) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://h.test/cas", "https://h.test/cas/login"},
      {"https://h.test/cas/", "https://h.test/cas/login"},
      {"https://h.test/cas/login", "https://h.test/cas/login"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(ZYLSysLoginUrlOf(in), out) << in;
  // This variable supplies the CAS root. It is set for two checks and then removed, so the empty
  // result without a root can be tested and later tests start without one.
  setenv("VIZOZIZAVARA_DUZ_IZI", "https://h.test/cas", 1);
  EXPECT_EQ(ZYLSysLoginUrl(false), "https://h.test/cas/login");
  EXPECT_EQ(ZYLSysLoginUrl(true), "https://h.test/cas/login?redirect_authn_status=true");
  unsetenv("VIZOZIZAVARA_DUZ_IZI");
  EXPECT_EQ(ZYLSysLoginUrl(false), "");
  EXPECT_EQ(ZYLSysJoinQuery("https://h.test/l?a=1", "b=2"), "https://h.test/l?a=1&b=2");
  EXPECT_EQ(ZYLSysJoinQuery("https://h.test/l#f", "b=2"), "https://h.test/l?b=2#f");
}

TEST(ZYLSysLoginRequestUrls, TenantTable) {
  // The last row shows that a tenant already in the URL is kept: T2 stays although T1 is passed.
  const std::pair<const char*, const char*> cases[] = {
      {"https://h.test/kv/?x=1", "https://h.test/kv/?tenant=T1&x=1"},
      {"https://h.test/kv/", "https://h.test/kv/?tenant=T1"},
      {"https://h.test/kv/?tenant=T2", "https://h.test/kv/?tenant=T2"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(ZYLSysLoginWithTenant(in, "T1"), out) << in;
  EXPECT_EQ(ZYLSysLoginWithTenant("https://h.test/kv/", ""), "https://h.test/kv/");
  // An unencoded "&" would end the tenant after "a" and start a new item "b".
  EXPECT_EQ(ZYLSysLoginWithTenant("https://h.test/kv/", "a&b"), "https://h.test/kv/?tenant=a%26b");
}

TEST(ZYLSysLoginRequestUrls, RolePageTable) {
  const std::string page = "https://h.test/kv/common/lxqSecurityContextSelection.jsp";
  // The first row has `select` false and shows that the other two flags then change nothing. In
  // the rest, `cloud` decides whether the tenant appears and `preferred` which of the two choices
  // follows.
  struct Case {
    bool select, cloud, preferred;
    std::string url;
  } cases[] = {
      {false, true, true, "https://h.test/kv"},
      {true, true, false, page + "?tenant=T1&disableAutoLogin=true"},
      {true, true, true, page + "?tenant=T1&preferred=true"},
      {true, false, false, page + "?disableAutoLogin=true"},
      {true, false, true, page + "?preferred=true"},
  };
  for (const Case& c : cases) {
    // The URL passed has no "/" at its end, so the expected pages also check that one is put in
    // before "common".
    EXPECT_EQ(ZYLSysSecurityContextPage("https://h.test/kv", c.select, c.cloud, "T1", c.preferred), c.url);
  }
}

TEST(ZYLSysLoginRequestUrls, TransientAnswerTable) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"xqvn_reauth_url": "https://h.test/a?x=1&y=\"2\"\u0041"})", "https://h.test/a?x=1&y=\"2\"A"},
      {R"({"xqvn_reauth_url": 5})", nullptr},
      {R"({"xqvn_reauth_url": ""})", nullptr},
      {R"({"other": "x"})", nullptr},
      {R"("xqvn_reauth_url":"https://h.test/)", nullptr},
      {"", nullptr},
  };
  for (const auto& [in, out] : cases) {
    // Starts from "old" so that a refused answer can be seen to leave the caller's string alone.
    std::string url = "old";
    EXPECT_EQ(ZYLSysReadTransientAnswer(in, &url), out != nullptr) << in;
    EXPECT_EQ(url, out != nullptr ? out : "old") << in;
  }
}

// The credentials update of "KX0GROUP", registered as that library would
// be; while it runs, a login of another thread is refused at once.
std::atomic<int> g_updates{0};
// The value given to the latest update. SetUp does not reset it, so it is worth reading only after
// a login that made an update.
std::atomic<unsigned> g_lastValue{0};
// Armed by a test to have the next update start a second login.
std::atomic<bool> g_tryConcurrent{false};
// What that second login returned, written on its own thread.
std::atomic<ZYLSysResult> g_concurrent{0};

ZYLSysResult FakeCredentialsUpdate(std::uint32_t value) {
  ++g_updates;
  g_lastValue = value;
  // Disarmed in the same step as it is read, so one update starts one extra login and no later
  // update starts another.
  if (g_tryConcurrent.exchange(false)) {
    // The outer LoginCas is still inside its credentials update, with the busy flag and the mutex
    // held. The second login has to be refused by the flag; if it waited for the mutex, the join
    // below would never return, as the outer login cannot go on before it.
    std::thread other([] {
      ZYLSysLoginRequest login(1, nullptr);
      g_concurrent = login.LoginCas((sso_testing::StandIn::Get().Base() + "/plain").c_str(), "alice",
                                    sso_testing::kPassword, nullptr);
    });
    // Joined before returning, so g_concurrent is written by the time the outer login comes back
    // to the test.
    other.join();
  }
  return 0;
}

// Prepares the in-process road for the form login: no "LoginWithUI", and the credentials given as
// run-time arguments, so the tests can pass null for user and password.
class ZYLSysLoginRequestHubOff : public ::testing::Test {
 protected:
  // One registration serves the whole suite, since the function is found by its library and name
  // and holds no state of a single test.
  static void SetUpTestSuite() {
    ZYLSysRegisterLoadableFunction("KX0GROUP", "ZYLSysCredentialsUpdate",
                                   reinterpret_cast<void*>(&FakeCredentialsUpdate));
  }
  void SetUp() override {
    // Forgets the requests seen so far; Count() reads the server's whole record.
    sso_testing::StandIn::Get().Reset();
    ZYLSysTSRemoveArg("LoginWithUI");
    ZYLSysTSAddArg("User", std::string_view("alice"));
    ZYLSysTSAddArg("Password", std::string_view(sso_testing::kPassword));
    g_updates = 0;
  }
  // gtest calls this after a failed test as well, so neither the arguments nor the root reach the
  // next one.
  void TearDown() override {
    ZYLSysTSRemoveArg("User");
    ZYLSysTSRemoveArg("Password");
    unsetenv("VIZOZIZAVARA_DUZ_IZI");
  }
  // Counts the recorded lines that hold the method in quotes and `part` anywhere. `part` is a
  // plain substring, so a longer request that begins the same way counts too.
  int Count(const std::string& method, const std::string& part) {
    int count = 0;
    for (const std::string& line : sso_testing::StandIn::Get().Lines()) {
      if (line.find("\"" + method + "\"") != std::string::npos && line.find(part) != std::string::npos) ++count;
    }
    return count;
  }
};

TEST_F(ZYLSysLoginRequestHubOff, FormLoginWithoutLoginWithUIAndTheBusyRule) {
  SKIP_WITHOUT_TEST_SEAMS();
  const std::string base = sso_testing::StandIn::Get().Base();
  // Must be set before the login, whose credentials update reads it.
  g_tryConcurrent = true;
  ZYLSysLoginRequest login(1, nullptr);
  EXPECT_EQ(login.LoginCas((base + "/plain").c_str(), nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(g_updates.load(), 1);
  // 0 because GetTransient, which stores another value, has not been called on this object.
  EXPECT_EQ(g_lastValue.load(), 0u);
  EXPECT_EQ(g_concurrent.load(), E_FAIL);
  // One POST for two logins at the same URL: the refused one sent nothing.
  EXPECT_EQ(Count("POST", "/plain/login?redirect_authn_status=true"), 1);
  // With the window asked for, this build has no panel: a failure, no request.
  ZYLSysTSAddArg("LoginWithUI", std::string_view(""));
  // Clears the POST of the first login, so that the empty record checked below speaks for the
  // second. "LoginWithUI" was given an empty value because its presence is what counts.
  sso_testing::StandIn::Get().Reset();
  EXPECT_EQ(login.LoginCas((base + "/plain").c_str(), nullptr, nullptr, nullptr), E_FAIL);
  // Still 1: a failed login does not reach the credentials update.
  EXPECT_EQ(g_updates.load(), 1);
  EXPECT_TRUE(sso_testing::StandIn::Get().Lines().empty());
  // Without a URL and a root.
  EXPECT_EQ(login.LoginCas(nullptr, nullptr, nullptr, nullptr), E_FAIL);
}

TEST_F(ZYLSysLoginRequestHubOff, GetTransientTable) {
  SKIP_WITHOUT_TEST_SEAMS();
  const std::string base = sso_testing::StandIn::Get().Base();
  ZYLSysLoginRequest login(1, nullptr);
  // A value of its own, so that an untouched URL can be told from an empty one.
  QALUnicodeString url("unchanged");
  // The "/" at the end must be dropped, or the counted path would hold "/ok//api".
  QALUnicodeString root = QALUnicodeString::FromUTF8(base + "/ok/");
  EXPECT_EQ(login.GetTransient("svc a", &url, &root, 7), 0);
  EXPECT_EQ(url.ToStdString(), "https://h.test/a?x=1&y=\"2\"");
  EXPECT_EQ(Count("GET", "/ok/api/authenticated/cas/transient?service=svc%20a"), 1);
  // The first answer was 200, so no login was needed and the 7 went nowhere.
  EXPECT_EQ(g_updates.load(), 0);
  // Refused three times: three logins, the last login's result, no URL.
  sso_testing::StandIn::Get().Reset();
  // With an empty `none` the root comes from the environment, for the transient requests as well
  // as for the logins between them.
  setenv("VIZOZIZAVARA_DUZ_IZI", (base + "/plain").c_str(), 1);
  url = QALUnicodeString("unchanged");
  QALUnicodeString none;
  // 0 is the result of the last login and does not mean that a URL was found, as the next line
  // shows.
  EXPECT_EQ(login.GetTransient("svc", &url, &none, 7), 0);
  EXPECT_EQ(url.ToStdString(), "unchanged");
  EXPECT_EQ(Count("GET", "/plain/api/authenticated/cas/transient?service=svc"), 3);
  EXPECT_EQ(Count("POST", "/plain/login?redirect_authn_status=true"), 3);
  EXPECT_EQ(g_updates.load(), 3);
  // The value passed to GetTransient, carried to the update by way of the request object.
  EXPECT_EQ(g_lastValue.load(), 7u);
}

// A stand-in of the hub for a client process: it records each request
// (request line, Host, Proxy-Authorization, Content-Type, body) as a JSON
// line in FOLDER/seen and answers as the hub does (its fixed head, the body
// from FOLDER/answer, the socket closed); an answer file beginning with
// "STATUS <code> <reason>\n" answers that status instead.
constexpr char kStandInHub[] = R"PY(
import http.server, json, os, sys
folder = sys.argv[1]
class Hub(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a):
        pass
    def any(self):
        body = self.rfile.read(int(self.headers.get("Content-Length") or 0)).decode("utf-8", "replace")
        seen = {"line": self.requestline, "host": self.headers.get("Host", ""),
                "auth": self.headers.get("Proxy-Authorization", ""), "type": self.headers.get("Content-Type", ""),
                "body": body}
        with open(os.path.join(folder, "seen"), "a") as f:
            f.write(json.dumps(seen) + "\n")
        answer, status = open(os.path.join(folder, "answer"), "rb").read(), b"200 OK"
        if answer.startswith(b"STATUS "):
            status, answer = answer[7:].split(b"\n", 1)
        self.wfile.write(b"HTTP/1.1 " + status + b"\r\nConnection: Close\r\nContent-Type: text/html\r\n\r\n" + answer)
        self.close_connection = True
    do_GET = do_POST = any
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Hub)
print(server.server_address[1], flush=True)
server.serve_forever()
)PY";

// Counts how often a panel was asked for. The factory gives none, so the count is the evidence
// that the hub-on road never came to it.
std::atomic<int> g_panelsMade{0};
IWebPanelDlg* CountedFactory(int, void*, std::uint32_t) {
  ++g_panelsMade;
  return nullptr;
}

// One JSON line of the stand-in, its members in order, as one text.
std::string Flat(const std::string& line) {
  std::string out;
  // The order here is the order of the expected texts. A member that is empty still gets its
  // separator, which is why the expected GET requests end in " |  | ".
  for (const char* key : {"line", "host", "auth", "type", "body"}) {
    // Python's json.dumps writes a colon and one space after the key, and the search depends on
    // exactly that.
    const std::string name = std::string("\"") + key + "\": \"";
    const std::size_t at = line.find(name);
    if (at == std::string::npos) continue;
    const std::size_t from = at + name.size();
    // Runs to the next quote without a backslash before it. Escapes are left as they are.
    std::size_t to = from;
    while (to < line.size() && !(line[to] == '"' && line[to - 1] != '\\')) ++to;
    out += (out.empty() ? "" : " | ") + line.substr(from, to - from);
  }
  return out;
}

// The hub-on road, in a child process (the hub switch is read once per
// process): each login is one request to the stand-in hub, the exact request
// line, the credentials only in a form body, the hub's credentials in
// Proxy-Authorization, and the hub's answer read as the result.
TEST(ZYLSysLoginRequestHubOnChild, AsksTheHub) {
  // Run directly, without the outer test's environment, there is no hub to talk to, so the test is
  // skipped.
  if (cookie_testing::ChildAction() != "login-hub-on") GTEST_SKIP() << "run by ZYLSysLoginRequestHubOn.AsksTheHub";
  const std::string folder = std::getenv("LOGIN_HUB_FOLDER");
  const std::string port = std::getenv("LOGIN_HUB_PORT");
  std::string token;
  // Has to come before the first request: `token` is filled in here and gives the
  // Proxy-Authorization value that the requests are compared with.
  ASSERT_EQ(ZYLSysWriteHubCredentials(std::stoi(port), token), 0);
  // Set before the request object is made, because its constructor is where the switch is read.
  setenv("ZYLCommunicationHub", port.c_str(), 1);
  ZYLSysLoginRequest login(1, nullptr);
  ASSERT_TRUE(login.HubOn());
  const std::string auth = QALHttpHubProxyAuthorization(token);
  const std::string form = "application/x-www-form-urlencoded";
  const std::string local = "127.0.0.1:" + port;
  // The call is held back in `run` so that the loop can first put the matching answer in place. In
  // `seen`, "*" asks for exactly one request, whatever its text.
  struct Case {
    std::function<ZYLSysResult()> run;
    std::string answer;
    ZYLSysResult result;
    std::string seen;  // "" when no request goes out
  } cases[] = {
      {[&] { return login.LoginCas("https://iam.test/cas", "ann@x", sso_testing::kPassword, "a b&c"); }, "0", 0,
       "POST /VqHub/LoginCas?Url=https%3A%2F%2Fiam.test%2Fcas%2Flogin&Params=a%20b%26c HTTP/1.1 | " + local + " | " +
           auth + " | " + form + " | UserName=ann%40x&Password=p%26x%3D1%23%C3%A9"},
      {[&] { return login.LoginCas("https://iam.test/cas/login", nullptr, nullptr, nullptr); }, "2\n", 2,
       "GET /VqHub/LoginCas?Url=https%3A%2F%2Fiam.test%2Fcas%2Flogin HTTP/1.1 | " + local + " | " + auth + " |  | "},
      {[&] { return login.LoginLattix("https://kv.test/app/lxqLogin.jsp?x=1", "bob", "pw", "plat", 0, nullptr); },
       "-2147467259", E_FAIL,
       "POST /VqHub/LoginLattix?Url=https%3A%2F%2Fkv.test%2Fapp%2FlxqLogin.jsp%3Fx%3D1&Params=plat HTTP/1.1 | " +
           local + " | " + auth + " | " + form + " | UserName=bob&Password=pw"},
      {[&] { return login.SetSecurityContext("https://kv.test/app", "p", true); }, "0", 0,
       "GET /VqHub/SetSecurityContext?Url=https%3A%2F%2Fkv.test%2Fapp&Params=p&Bool=1 HTTP/1.1 | localhost:" + port +
           " | " + auth + " |  | "},
      {[&] { return login.SetSecurityContext("https://kv.test/app", nullptr, false); }, "5", 5,
       "GET /VqHub/SetSecurityContext?Url=https%3A%2F%2Fkv.test%2Fapp&Bool=0 HTTP/1.1 | localhost:" + port + " | " +
           auth + " |  | "},
      // No number: an empty body, a refusal of the hub (the client's failure
      // for its status), a text after the number.
      {[&] { return login.LoginCas("https://iam.test/cas", nullptr, nullptr, nullptr); }, "", E_FAIL, "*"},
      {[&] { return login.LoginCas("https://iam.test/cas", nullptr, nullptr, nullptr); },
       "STATUS 403 Forbidden\nForbidden", -403, "*"},
      {[&] { return login.LoginCas("https://iam.test/cas", nullptr, nullptr, nullptr); }, "0 but", E_FAIL, "*"},
      // Credentials the hub would not take are not sent.
      {[&] { return login.LoginCas("https://iam.test/cas", "u", std::string(70000, 'x').c_str(), nullptr); }, "0",
       E_INVALIDARG, ""},
  };
  const std::string seenPath = folder + "/seen";
  for (const Case& c : cases) {
    std::remove(seenPath.c_str());
    // The temporary stream is closed at the end of the statement, so the answer is complete on
    // disk before the login asks for it.
    std::ofstream(folder + "/answer", std::ios::binary) << c.answer;
    EXPECT_EQ(c.run(), c.result) << c.seen;
    // When no request went out the file does not exist; reading then gives no lines, which is what
    // the empty `seen` expects.
    std::ifstream in(seenPath);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(Flat(line));
    if (c.seen == "*") {
      EXPECT_EQ(lines.size(), 1u);
    } else if (c.seen.empty()) {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u) << c.seen;
      EXPECT_EQ(lines[0], c.seen);
    }
  }
  // Logins of several threads at once: each is one request, each answered.
  std::remove(seenPath.c_str());
  std::ofstream(folder + "/answer") << "0";
  std::atomic<int> succeeded{0};
  std::vector<std::thread> threads;
  // 8 threads with 3 logins give the 24 expected below. A single refusal would lower the sum: the
  // busy flag belongs to the hub-off road and must not be felt here.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&succeeded] {
      for (int i = 0; i < 3; ++i) {
        ZYLSysLoginRequest one(1, nullptr);
        if (one.LoginCas("https://iam.test/cas", "u", "p", nullptr) == 0) ++succeeded;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(succeeded.load(), 24);
  std::ifstream all(seenPath);
  int requests = 0;
  // The quote before POST ties the match to the start of the request line. Each match adds 1, as a
  // bool converts to int.
  for (std::string line; std::getline(all, line);) requests += line.find("\"POST /VqHub/LoginCas?") != std::string::npos;
  EXPECT_EQ(requests, 24);
  // With the hub on, the facade makes no panel: its logins succeed at once.
  ZYLSysRegisterPanelFactory(false, &CountedFactory);
  {
    CWebPanelApp app(false, 1, nullptr, 0);
    EXPECT_FALSE(app.HasPanel());
    EXPECT_EQ(app.LoginCAS("u", "p"), 0);
    EXPECT_EQ(app.LoginLattix("u", "p", "plat"), 0);
    EXPECT_EQ(app.SetSecurityContextLattix(), 0);
  }
  // The facade above is gone by now, its block having ended, so no object outlives the factory it
  // was made under.
  ZYLSysRegisterPanelFactory(false, nullptr);
  EXPECT_EQ(g_panelsMade.load(), 0);
  // The data-management login that the hub accepted records the placeholders
  // (no CAS root, nothing captured in this process).
  std::ofstream(folder + "/answer") << "0";
  // The hub is sent "bob", yet the checks below expect the placeholder: the caller's own
  // credentials are not recorded.
  EXPECT_EQ(login.LoginLattix("https://kv.test/app/", "bob", "pw", "plat", 0, nullptr), 0);
  EXPECT_EQ(login.Status(), 1);
  EXPECT_EQ(login.UserName().ToStdString(), kZYLSysPlaceholderUser);
  EXPECT_EQ(login.Password().ToStdString(), kZYLSysPlaceholderPassword);
}

TEST(ZYLSysLoginRequestHubOn, AsksTheHub) {
  http_testing::ScratchFolder scratch;
  const std::string program = scratch.Write("hub.py", kStandInHub);
  // The shell prints its own process number and then becomes Python by exec, which keeps that
  // number. It can therefore be used to stop the server later.
  FILE* pipe = popen(("echo $$; exec python3 '" + program + "' '" + scratch.Path() + "'").c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char line[32] = {};
  int pid = 0, port = 0;
  // Two lines arrive in a fixed order: the process number from the shell, then the port from
  // Python. The server binds port 0, so the system picks a free one and the test has to learn it
  // here.
  if (std::fgets(line, sizeof line, pipe) != nullptr) pid = std::atoi(line);
  if (std::fgets(line, sizeof line, pipe) != nullptr) port = std::atoi(line);
  ASSERT_GT(port, 0);
  EXPECT_EQ(cookie_testing::RunChild("ZYLSysLoginRequestHubOnChild.AsksTheHub", "login-hub-on",
                                     "LOGIN_HUB_FOLDER='" + scratch.Path() + "' LOGIN_HUB_PORT=" + std::to_string(port) +
                                         " ZYLLD_RUNTIME_DIR='" + scratch.Path() + "'"),
            0);
  // The server runs until it is stopped. It has to be killed before pclose, which waits for the
  // process to end.
  std::system(("kill " + std::to_string(pid)).c_str());
  pclose(pipe);
}

}  // namespace
