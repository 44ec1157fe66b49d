/*
 * Drives the front end in-process: a test hands a path, body and verb to HandleRequest and
 * compares the exact JSON text that comes back, so spacing and wording count as part of the
 * contract. The fixture supplies a private folder tree, one bound helper and a caller scope, and
 * the decryption can be swapped for a function that returns chosen plain text. Locks,
 * configuration, session provider, decryptor and stop request are process-wide state, so a test
 * that changes one relies on TearDown or on its own last lines to put it back. The page test is
 * the exception: it checks its cases in a child process and reports through the exit status.
 */
#include "launcher/web/launcher_front_end.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include "launcher/core/core_test_support.h"
#include "launcher/core/launcher_core.h"
#include "launcher/core/request_caller.h"
#include "launcher/foundation/installer_version.h"
#include "launcher/functions/lock_table.h"
#include "launcher/process/shared_data.h"
#include "launcher/process/user_extension_test_support.h"
#include "launcher/web/argument_decryption.h"
#include "launcher/web/function_route.h"
#include "launcher/web/iframe_page.h"

namespace {

// SetUp binds this id before a test body starts; an id such as "unbound" or "late" has no helper
// until something in the test causes one to be bound.
constexpr const char* kBound = "0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0";

// Builds the expected body. `content` is pasted in as raw JSON and `commentary` is quoted without
// escaping, so a caller whose commentary holds quotes must write them already escaped. Rc(0,
// "Success", "false") gives {"returnCode": 0, "commentary": "Success", "content": false}.
std::string Rc(int code, const std::string& commentary, const std::string& content = "null") {
  return "{\"returnCode\": " + std::to_string(code) + ", \"commentary\": " +
         (commentary == "null" ? commentary : "\"" + commentary + "\"") + ", \"content\": " + content + "}";
}

// The daemon's folders, configuration and logger in a private tree, with the
// user-extension registry initialised and the id kBound bound to a helper
// that runs (a sleeper of the test's own).
class FrontEndTest : public process_test::HelperTest {
 protected:
  // The base fixture goes first because the registry and the binding work inside the tree it
  // prepares, and BindHelper needs the initialised registry. If the assertion fails, the test body
  // is skipped but TearDown still runs, which is fine for `caller_`, as resetting an empty
  // optional does nothing.
  void SetUp() override {
    process_test::HelperTest::SetUp();
    ASSERT_TRUE(UserExtension::Initialize());
    process_test::BindHelper(kBound, "qvfront", platform::CurrentUserName());
    // Locks and the stop request outlive a test object, so they are cleared here as well as in
    // TearDown; a leftover lock would turn an expected answer into "busy".
    FunctionalCore::ClearLocksForTests();
    LauncherCore::ResetForTests();
    caller_.emplace(platform::CurrentUserId());
  }
  void TearDown() override {
    caller_.reset();
    // The replacement decryptor is held statically; left in place, it would feed this test's plain
    // text to the next one.
    FunctionRoute::SetArgumentDecryptorForTests(nullptr);
    FunctionalCore::ClearLocksForTests();
    LauncherCore::ResetForTests();
    UserExtension::CloseAll();  // helpers started by a test end with it
    process_test::HelperTest::TearDown();
  }

  // The requests come from the test's own account, as a connection of its
  // would.
  std::optional<RequestCaller::Scope> caller_;

  // Static, so that a lambda running on another thread can call it without capturing the fixture.
  // The content type is checked here once, which lets the callers compare bodies only.
  static std::string Post(const std::string& path, const std::string& body) {
    const FrontEndResponse response = LauncherFrontEnd::HandleRequest(path, "", body, "POST");
    EXPECT_EQ(response.contentType, "application/json");
    return response.body;
  }

  // A "function" call that reaches the decryption with `plain` as its text.
  std::string Function(const std::string& plain, const std::string& extra = "") {
    // The text is captured by value because the decryptor stays installed after this call, until
    // the next call replaces it or TearDown removes it.
    FunctionRoute::SetArgumentDecryptorForTests(
        [plain](const RosetteRequestInfo&, const std::string&, std::string& out) {
          out = plain;
          return true;
        });
    // The fields have to pass the earlier checks of the route: a supported version, a bound id, a
    // `cryptws`, and a ticket in `castgc`, without which the decryption is not reached. The value
    // of `arg` only has to be present, as the replacement decryptor ignores it. `extra` is
    // appended as it stands and so must begin with "&".
    return Post("function", std::string("version=3.1&rosetteId=") + kBound +
                                "&cryptws=https%3A%2F%2Fcrypt.example%2Fws&castgc=TGT-1-abc-cas&arg=xyz" + extra);
  }

};

TEST_F(FrontEndTest, RoutesAndVerbs) {
  struct Case {
    std::string path;
    std::string verb;
    std::string body;
    std::string expected;
  };
  // The table pins the order of the checks. An empty path answers 93 whatever the verb; a wrong
  // verb answers 105 even for the unknown path "nowhere", so the verb is tested before the name.
  // Both are compared case-sensitively: "post" is refused and "IsDaemonBusy" is unknown.
  const Case cases[] = {
      {"", "GET", "", Rc(93, "Empty URL path section. Cannot determine the service to use.")},
      {"", "DELETE", "", Rc(93, "Empty URL path section. Cannot determine the service to use.")},
      {"iframe", "POST", "", Rc(105, "Invalid HTTP verb used.")},
      {"iframe", "PUT", "", Rc(105, "Invalid HTTP verb used.")},
      {"getVersion", "GET", "", Rc(105, "Invalid HTTP verb. POST required instead of: [GET]!")},
      {"function", "HEAD", "", Rc(105, "Invalid HTTP verb. POST required instead of: [HEAD]!")},
      {"nowhere", "post", "", Rc(105, "Invalid HTTP verb. POST required instead of: [post]!")},
      {"nowhere", "POST", "", Rc(90, "Unknown main function name: nowhere")},
      {"IsDaemonBusy", "POST", "", Rc(90, "Unknown main function name: IsDaemonBusy")},
      {"isDaemonBusy", "POST", "", Rc(0, "Success", "false")},
      {"getIdStat", "POST", "", Rc(110, "The rosette ID is mandatory.")},
      {"getIdStat", "POST", "rosetteId=unknown-id", Rc(0, "Success", "false")},
      {"getIdStat", "POST", std::string("rosetteId=") + kBound, Rc(0, "Success", "true")},
  };
  for (const Case& c : cases) {
    // The same query text goes with every case, showing that it has no influence on these answers.
    const FrontEndResponse response = LauncherFrontEnd::HandleRequest(c.path, "a=b", c.body, c.verb);
    EXPECT_EQ(response.contentType, "application/json") << c.path << " " << c.verb;
    EXPECT_EQ(response.body, c.expected) << c.path << " " << c.verb;
  }
  // HEAD yields the full page here just as GET does; HandleRequest does not shorten the body for
  // it.
  for (const char* verb : {"GET", "HEAD"}) {
    const FrontEndResponse page = LauncherFrontEnd::HandleRequest("iframe", "id=1", "", verb);
    EXPECT_EQ(page.contentType, "text/html");
    EXPECT_EQ(page.body, ToolBox::BuiltInIframePage());
  }
}

TEST_F(FrontEndTest, DaemonBusyFollowsTheBlockingLocks) {
  // Two held locks, the uninstall one and an ordinary id, still answer "false"; only the install
  // lock added afterwards turns the answer to "true". None is released here, since TearDown clears
  // them.
  ASSERT_TRUE(FunctionalCore::Lock(FunctionalCore::UNINSTALL_LOCK_ID, ""));
  ASSERT_TRUE(FunctionalCore::Lock("1234", ""));
  EXPECT_EQ(Post("isDaemonBusy", ""), Rc(0, "Success", "false"));
  ASSERT_TRUE(FunctionalCore::Lock(FunctionalCore::INSTALL_THREAD_LOCK, ""));
  EXPECT_EQ(Post("isDaemonBusy", ""), Rc(0, "Success", "true"));
}

TEST_F(FrontEndTest, VersionObjects) {
  // Version and type are taken from the same lookup instead of being literals, so the expected
  // text holds whatever that lookup reports on the machine running the test.
  const InstallerVersionInfo installed = ToolBox::GetLauncherInstallerVersion();
  const std::string base = "{\"daemon\": \"3.1\", \"build\": \"9.0\", \"msi\": \"" + installed.version + "\"";
  EXPECT_EQ(Post("getVersion", ""), Rc(0, "Success", base + "}"));
  // The piece "junk" has no "=" and is skipped, and the unbound id "x" does not matter to
  // getVersion.
  EXPECT_EQ(Post("getVersion", "rosetteId=x&junk"), Rc(0, "Success", base + "}"));
  const std::string ex = base + ", \"type\": \"" + installed.type + "\", \"osds\": \"linux_x64\", \"needBind\": ";
  // A bound id needs no binding.
  EXPECT_EQ(Post("getVersionEx", std::string("rosetteId=") + kBound), Rc(0, "Success", ex + "false}"));
  // An unknown id with no single active session must bind.
  platform::SetSessionProvider(std::make_shared<platform::FakeSessionProvider>(std::vector<platform::LoginSession>{}));
  EXPECT_EQ(Post("getVersionEx", "rosetteId=unknown"), Rc(0, "Success", ex + "true}"));
  // One active session is where the helper would start: no binding needed.
  const platform::UserAccount me = *platform::FindUserByName(platform::CurrentUserName());
  platform::SetSessionProvider(std::make_shared<platform::FakeSessionProvider>(
      std::vector<platform::LoginSession>{{7, me.uid, me.name, "user", "active", "seat0"}}));
  EXPECT_EQ(Post("getVersionEx", "rosetteId=unknown"), Rc(0, "Success", ex + "false}"));
  // The fake provider is process-wide and must not stay behind for later tests.
  platform::SetSessionProvider(nullptr);
}

TEST_F(FrontEndTest, FormBodyDecoding) {
  struct Case {
    std::string body;
    RequestParameters expected;
  };
  // Worth tracing: "x=a=b" splits at the first "=" and gives x the value "a=b"; "&&=v&k=" has two
  // empty pieces that are skipped, then an empty key with "v", then "k" with an empty value.
  const Case cases[] = {
      {"", {}},
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
      {"rosetteId=first&rosetteId=second", {{"rosetteId", "second"}}},
      {"wait&rosetteId=x", {{"rosetteId", "x"}}},
      {"wait=&x=a=b", {{"wait", ""}, {"x", "a=b"}}},
      {"v=a%20b+c%2B%3d", {{"v", "a b+c+="}}},
      {"rosette%49d=x", {{"rosette%49d", "x"}}},
      {"&&=v&k=", {{"", "v"}, {"k", ""}}},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseFormBody(c.body), c.expected) << c.body;
  // The consequence of leaving keys undecoded: "rosette%49d" is not taken for "rosetteId", so the
  // request counts as having no id.
  EXPECT_EQ(Post("getIdStat", "rosette%49d=x"), Rc(110, "The rosette ID is mandatory."));
}

TEST_F(FrontEndTest, FunctionChecksInOrder) {
  const std::string id = std::string("&rosetteId=") + kBound;
  struct Case {
    std::string body;
    std::string expected;
  };
  // Read downwards, the cases give the order of the checks: version present, id, encryption field,
  // argument, then the level, then the helper, then the decryption. The level cases use the
  // unbound id "x" and still answer 103, not 18, which shows that the level is judged before a
  // helper is looked for.
  const Case cases[] = {
      {"", Rc(91, "The protocol version is mandatory.")},
      {"rosetteId=x&cryptws=y&arg=z", Rc(91, "The protocol version is mandatory.")},
      {"version=3.1&cryptws=y&arg=z", Rc(110, "The rosette ID is mandatory.")},
      {"version=3.1&rosetteId=x&arg=z", Rc(107, "Missing or incorrect encryption parameters.")},
      {"version=3.1&rosetteId=x&cryptws=y", Rc(92, "no argument string given!")},
      {"version=3.2&rosetteId=x&cryptws=y&arg=z",
       Rc(103, "Required daemon level is above the current daemon level: 3.1")},
      {"version=0.0&rosetteId=x&cryptws=y&arg=z",
       Rc(103, "Required daemon level is lower than compatibility daemon level: 0.1")},
      {"version=3&rosetteId=x&cryptws=y&arg=z", Rc(103, "Cannot parse the given Daemon level: 3")},
      {"version=a.b&rosetteId=x&cryptws=y&arg=z", Rc(103, "Cannot parse the given Daemon level: a.b")},
      {"version=3.1&rosetteId=unbound&cryptws=y&arg=z",
       Rc(18, "No session has been registered in the launcher. Cannot launch anything user related!")},
      // A bound id that cannot authenticate is not decrypted.
      {"version=3.1&cryptws=y&arg=z" + id, Rc(102, "Failed to decrypt operation arguments' string!")},
      // One that can: this daemon does not reach the security service.
      {"version=3.1&cryptws=y&castgc=TGT-1-x-cas&arg=z" + id, Rc(102, "Failed to decrypt operation arguments' string!")},
  };
  // No login session: an id that nothing binds has no helper to work with.
  UseSessions({});
  for (const Case& c : cases) EXPECT_EQ(Post("function", c.body), c.expected) << c.body;
  // With one active session of our own, its helper is started for the id
  // and the call goes on to the decryption.
  UseSessions({{7, *platform::FindUserByName(platform::CurrentUserName())}});
  EXPECT_EQ(Post("function", "version=3.1&rosetteId=unbound&cryptws=y&arg=z"),
            Rc(102, "Failed to decrypt operation arguments' string!"));
  // The 102 above shows only that the decryption was reached; this shows that a helper was really
  // registered for the id on the way.
  EXPECT_NE(UserExtension::Find("unbound"), nullptr);
}

TEST_F(FrontEndTest, FunctionRequestParsing) {
  struct Case {
    std::string plain;
    std::string expected;
  };
  // An empty text answers 102 although the replacement decryptor reported success. From there the
  // answers narrow down: 95 for text that is not a JSON object, 96 for a member that is missing or
  // of the wrong type, 97 for an unknown name. The quotes of the echoed input appear escaped
  // because the commentary is itself a JSON string.
  const Case cases[] = {
      {"", Rc(102, "Failed to decrypt operation arguments' string!")},
      {"{", Rc(95, "Failed to parse this string as a JSON Object: [{]")},
      {"[1]", Rc(95, "Invalid JSON data (expecting a JSON object): [[1]]")},
      {R"({"functionName":5,"params":{}})",
       Rc(96, R"(Incorrect JSON string! Invalid type in this field [functionName]: [{\"functionName\":5,\"params\":{}}])")},
      {R"({"params":{}})",
       Rc(96, R"(Incorrect JSON string! Invalid type in this field [functionName]: [{\"params\":{}}])")},
      {R"({"functionName":"runScript","params":[]})",
       Rc(96, R"(Incorrect JSON string! Invalid type in the field [params]: [{\"functionName\":\"runScript\",\"params\":[]}])")},
      {R"({"functionName":"x","params":{}})", Rc(97, "Unsupported function name: [x]")},
      {R"({"functionName":"RunScript","params":{}})", Rc(97, "Unsupported function name: [RunScript]")},
  };
  for (const Case& c : cases) EXPECT_EQ(Function(c.plain), c.expected) << c.plain;
}

TEST_F(FrontEndTest, HandlerFailureCarriesTheCallAndBusyIsAnswered) {
  // The content repeats the whole call under "params", including the member "extra" that is not an
  // argument, so "params" appears at two levels. It is written out anew from the parsed call: the
  // compact input comes back with a blank after each ":" and ",".
  EXPECT_EQ(Function(R"({"functionName":"uninstall","params":{"a":1},"extra":true})"),
            Rc(220, "Incorrect argument type.",
               R"({"params": {"functionName": "uninstall", "params": {"a": 1}, "extra": true}})"));
  ASSERT_TRUE(FunctionalCore::Lock(FunctionalCore::SELF_UPDATE_LOCK, ""));
  EXPECT_EQ(Function(R"({"functionName":"startCygnet","params":{"createShortcut":true}})"),
            Rc(100, "The launcher is busy.",
               R"({"params": {"functionName": "startCygnet", "params": {"createShortcut": true}}})"));
}

TEST_F(FrontEndTest, PostsStoreThePlatformUrlOfBoundIdsOnly) {
  const std::string store = MainData() + "/data.shared";
  SharedData::SetDataFilePath(store);
  // The unknown route is chosen on purpose: the request is answered 90, yet its URL must be in the
  // table below, so storing does not depend on the route being found.
  EXPECT_EQ(Post("nowhere", std::string("rosetteId=") + kBound + "&rosette=https%3A%2F%2Fp.example%2Fa"),
            Rc(90, "Unknown main function name: nowhere"));
  // Position 1 is right behind the opening brace, so this checks that the call succeeded without
  // spelling out the version object. The unbound id is no error; it just adds no row.
  EXPECT_EQ(Post("getVersion", "rosetteId=unbound&rosette=https%3A%2F%2Fq.example%2Fb").find("\"returnCode\": 0,"), 1u);
  const auto table = SharedData::GetUrlTable();
  ASSERT_EQ(table.size(), 1u);
  // The row is keyed by the account of the bound helper, not by the rosette id.
  EXPECT_EQ(table.begin()->first, platform::CurrentUserName());
  EXPECT_EQ(table.begin()->second, "https://p.example/a");
  SharedData::SetDataFilePath("");
}

TEST_F(FrontEndTest, BindingWaitEndsWhenBoundOrWhenTheDaemonStops) {
  // A bound id answers on the first attempt even with `wait` set, and an unbound one without
  // `wait` gets that single attempt only.
  EXPECT_TRUE(LauncherFrontEnd::AwaitBinding(kBound, true));
  EXPECT_FALSE(LauncherFrontEnd::AwaitBinding("late", false));
  // Bound while the request waits.
  auto waiting = std::async(std::launch::async, [] { return Post("getIdStat", "rosetteId=late&wait=0"); });
  // Gives the request time to make an attempt while "late" is still unbound. The "true" that
  // follows also shows that "wait=0" does ask for a wait: it is the presence of the key that
  // counts, not its value.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  process_test::BindHelper("late", "qvlate", platform::CurrentUserName());
  EXPECT_EQ(waiting.get(), Rc(0, "Success", "true"));
  // The daemon stops while a request waits: the wait ends long before its
  // fifteen seconds, answering false.
  auto stopped = std::async(std::launch::async, [] { return LauncherFrontEnd::AwaitBinding("never", true); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Must stay the last step, since the stop request holds until TearDown resets the core and would
  // cut short a wait begun after it.
  LauncherCore::RequestStop();
  // The limit of ten seconds lies below the full fifteen, so a wait that merely ran out of
  // attempts would fail here.
  EXPECT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(stopped.get());
}

// The restricted option NO_NEED_SEC hands the argument of a request without
// a ticket unencrypted, in the console test mode only.
TEST_F(FrontEndTest, UnencryptedArgumentsOnlyInTheConsoleTestMode) {
  core_testing::WriteFile(moduleDir_ + "/launcher.conf", "NO_NEED_SEC\n");
  // The configuration loaded before has to be dropped for the option just written to take effect.
  Config::ResetForTests();
  ASSERT_TRUE(Config::Init(MainData() + "/launcher.conf"));
  ASSERT_TRUE(Config::IsActivated(Config::NO_NEED_SEC));
  // Percent-decoded, the argument is {"functionName":"x","params":{}}. An answer of 97 naming [x]
  // therefore proves that it was read as plain text, while 102 proves that it was not.
  const std::string body = std::string("version=3.1&rosetteId=") + kBound +
                           "&cryptws=y&arg=%7B%22functionName%22%3A%22x%22%2C%22params%22%3A%7B%7D%7D";
  // The option is active at this point, so the 102 below shows that it is not enough without the
  // announcement.
  Operations::AnnounceUnencryptedArguments(false);
  EXPECT_EQ(Post("function", body), Rc(102, "Failed to decrypt operation arguments' string!"));
  Operations::AnnounceUnencryptedArguments(true);
  EXPECT_EQ(Post("function", body), Rc(97, "Unsupported function name: [x]"));
  // A request that can authenticate is never taken unencrypted.
  EXPECT_EQ(Post("function", body + "&castgc=TGT-1-abc-cas"), Rc(102, "Failed to decrypt operation arguments' string!"));
  // The announcement is process-wide and is withdrawn for the tests that follow.
  Operations::AnnounceUnencryptedArguments(false);
}

// The page file named by IFRAME_PATH is read on every request; without it,
// or when it is missing or empty, the built-in page is served. Each case runs
// in a fresh process, since the built-in page stays buffered once served.
TEST_F(FrontEndTest, PageFromTheConfiguredFile) {
  // In this style the child process starts the test binary again and runs this test from its
  // beginning, so the set-up above is repeated there.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string page = root_ + "/page.html";
  core_testing::WriteFile(moduleDir_ + "/launcher.conf", "IFRAME_PATH=" + page + "\n");
  Config::ResetForTests();
  ASSERT_TRUE(Config::Init(MainData() + "/launcher.conf"));
  // Failed expectations inside the child would not reach the parent, so the results are gathered
  // in `sound` and returned as the exit status. The third case shows the line handling:
  // "<p>one</p>\nline two" is served with "\r\n" after both lines, although the last had no line
  // end. The fourth rewrites the file and expects the new text at once, with no restart.
  EXPECT_EXIT(
      {
        bool sound = ToolBox::GetIframe() == ToolBox::BuiltInIframePage();  // missing file
        core_testing::WriteFile(page, "");
        sound = sound && ToolBox::GetIframe() == ToolBox::BuiltInIframePage();  // empty file
        core_testing::WriteFile(page, "<p>one</p>\nline two");
        sound = sound && ToolBox::GetIframe() == "<p>one</p>\r\nline two\r\n";
        core_testing::WriteFile(page, "changed\n");
        sound = sound && LauncherFrontEnd::HandleRequest("iframe", "", "", "GET").body == "changed\r\n";
        std::exit(sound ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
