// The client against scripted drivers: the verb sequence (flags, the second
// attempt on 1794, HEAD's record), options, a client without a driver, and
// the driver choice for each "HTTPDriver" setting (in processes of their own:
// the setting is read once per process).
#include "Sysweld/KX0HTTP.m/qal_http_client.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "Sysweld/KX0HTTP.m/qal_http_worker_test_support.h"
#include "Sysweld/QALSysTS00.m/qal_env.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_load_function.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_path.h"

namespace {

using http_testing::Answer;
using http_testing::RunSelf;
using http_testing::ScriptedDriver;

// A client whose hub flag a test may set.
class TestClient : public QALHttpClient {
 public:
  // The base constructor already makes the driver, so the kinds a test wants must be registered
  // before this object is declared.
  TestClient() = default;
  // Changes only the flag. The driver was chosen at construction, so a client switched this way
  // still holds the driver it would have had with the hub off.
  void SetHubOn(bool on) { hubOn_ = on; }
  // The cast is unchecked and holds only while every registered constructor makes a
  // ScriptedDriver. A verb may replace the driver, so the pointer has to be asked for again after
  // each one rather than kept.
  ScriptedDriver* Scripted() const { return static_cast<ScriptedDriver*>(Driver()); }
};

// Scripted drivers of each kind, each with a few "200 OK" answers ready.
template <char Kind>
QALHttpDriver* MakeScripted(const char*, short, short) {
  ScriptedDriver* driver = ScriptedDriver::Create(0, Kind);
  // A test that needs a particular answer overwrites the front one before its verb.
  for (int i = 0; i < 4; ++i) driver->answers.push_back(Answer("200 OK"));
  return driver;
}

// Registers the scripted constructors for a test and restores the previous
// ones afterwards.
class ScriptedKinds {
 public:
  // Registering answers the constructor it displaces, so the swap and the saving are one step. A
  // null argument removes the kind, which is how the tests get a client without a driver.
  ScriptedKinds(QALHttpDriverConstructor w = MakeScripted<'W'>, QALHttpDriverConstructor d = MakeScripted<'D'>)
      : previousW_(QALHttpRegisterDriverConstructor('W', w)), previousD_(QALHttpRegisterDriverConstructor('D', d)) {}
  // Runs also when an ASSERT leaves the test early, so no later test sees the scripted kinds.
  // Tests declare this object before their clients, so the clients are destroyed first.
  ~ScriptedKinds() {
    QALHttpRegisterDriverConstructor('W', previousW_);
    QALHttpRegisterDriverConstructor('D', previousD_);
  }

 private:
  QALHttpDriverConstructor previousW_;
  QALHttpDriverConstructor previousD_;
};

// The rewrite looks at the low four bits alone: when they are exactly 1 they are cleared and
// 0x400000 is set, the other bits staying. So 0x11 becomes 0x400010 and 0x21 becomes 0x400020,
// while 2 and 0 pass as they are. DELETE keeps its 1, and HEAD has fixed flags.
TEST(QALHttpClient, VerbFlags) {
  ScriptedKinds kinds;
  using Verb = std::function<ZYLSysResult(TestClient&, unsigned flags)>;
  const Verb get = [](TestClient& c, unsigned f) { return c.Get("http://h.test/", f, nullptr); };
  const Verb post = [](TestClient& c, unsigned f) { return c.PostData("http://h.test/", f, 1, nullptr); };
  const Verb options = [](TestClient& c, unsigned f) { return c.Options("http://h.test/", f); };
  const Verb remove = [](TestClient& c, unsigned f) { return c.Delete("http://h.test/", f, nullptr); };
  // HEAD takes no flags from its caller, so the case's value is dropped here.
  const Verb head = [](TestClient& c, unsigned) { return c.Head("http://h.test/"); };
  struct Case {
    const char* name;
    const Verb* verb;
    unsigned flags;
    unsigned sent;
  };
  const Case cases[] = {
      {"GET", &get, 1, 0x400000u},       {"GET", &get, 0x11, 0x400010u},    {"GET", &get, 2, 2},
      {"GET", &get, 0, 0},               {"POST", &post, 1, 0x400000u},     {"OPTIONS", &options, 0x21, 0x400020u},
      {"DELETE", &remove, 1, 1},          {"HEAD", &head, 0, 0x400000u},
  };
  for (const Case& c : cases) {
    // A new client for each case starts with an empty request list, so the request under test is
    // the one at index 0.
    TestClient client;
    ASSERT_NE(client.Driver(), nullptr);
    EXPECT_EQ((*c.verb)(client, c.flags), 0) << c.name << " " << c.flags;
    ASSERT_EQ(client.Scripted()->requests.size(), 1u) << c.name;
    EXPECT_EQ(client.Scripted()->requests[0].verb, c.name);
    EXPECT_EQ(client.Scripted()->requests[0].flags, c.sent) << c.name << " " << c.flags;
  }
}

TEST(QALHttpClient, HeadWithAndWithoutARecord) {
  ScriptedKinds kinds;
  {
    TestClient client;
    // Must come after the construction, which fills the list, and before the verb, which uses it.
    // It reaches the verb only because the client still holds the same driver then: with
    // "HTTPDriver" unset, an http URL keeps the 'W' driver.
    client.Scripted()->answers.front() = Answer("200 OK", "Content-Length: 42\r\n");
    EXPECT_EQ(client.Head("http://h.test/file"), 0);
    ASSERT_EQ(client.Scripted()->requests.size(), 1u);
    EXPECT_EQ(client.Scripted()->requests[0].flags, 0x400000u);
  }
  TestClient client;
  client.Scripted()->answers.front() = Answer("200 OK", "Content-Length: 42\r\n");
  // Filled with values the answer cannot produce, so that a field left untouched shows. Device and
  // inode have no source in the answer and must come back as 0, while the size goes from -5 to the
  // 42 of Content-Length.
  ZYLSysStat record;
  record.device = 7;
  record.inode = 9;
  record.linkCount = 3;
  record.size = -5;
  EXPECT_EQ(client.Head("http://h.test/file", &record), 0);
  // Cleared, then filled from the answer.
  EXPECT_EQ(record.device, 0u);
  EXPECT_EQ(record.inode, 0u);
  EXPECT_EQ(record.size, 42);
  EXPECT_NE(record.mode, 0u);
}

// A driver whose GET answers a scripted list of results and keeps a redirect
// URL for the client to read.
class RedirectingDriver : public ScriptedDriver {
 public:
  // Static, because the client makes the driver itself through a plain function pointer: the
  // script can be laid down before the client exists, and the calls can be read whichever object
  // took them. Every case has to reset both lists.
  static std::deque<ZYLSysResult> results;
  static std::vector<std::pair<std::string, unsigned>> calls;

  static QALHttpDriver* Make(const char*, short, short) { return new RedirectingDriver; }
  // Notes the URL and flags as they arrive, after the client's own rewriting. The redirect URL is
  // set on every call, successful ones too, so it is the result alone that decides whether the
  // client tries again. A call beyond the script fails.
  ZYLSysResult Get(const char* url, unsigned flags, void**, int*, int*) override {
    calls.emplace_back(url != nullptr ? url : "(null)", flags);
    SetRedirectUrl("http://h.test/elsewhere");
    if (results.empty()) return E_FAIL;
    const ZYLSysResult result = results.front();
    results.pop_front();
    return result;
  }

 private:
  // The kind must match the letter it is registered under. A driver reporting another kind would
  // be exchanged before the verb instead of kept.
  RedirectingDriver() : ScriptedDriver(0, 'W') {}
};
std::deque<ZYLSysResult> RedirectingDriver::results;
std::vector<std::pair<std::string, unsigned>> RedirectingDriver::calls;

TEST(QALHttpClient, A1794AnswerIsTriedOnceMoreWithTheRedirectUrl) {
  ScriptedKinds kinds(RedirectingDriver::Make);
  struct Case {
    std::deque<ZYLSysResult> results;
    std::size_t calls;
    ZYLSysResult answer;
  };
  // The results are used from the front, one per call. In the third case the 0 is never reached:
  // the second 1794 is handed to the caller after two calls.
  const Case cases[] = {
      {{1794, 0}, 2, 0},
      {{1794, -404}, 2, -404},
      {{1794, 1794, 0}, 2, 1794},  // a second 1794 is the answer
      {{0}, 1, 0},
      {{-404}, 1, -404},
  };
  for (const Case& c : cases) {
    RedirectingDriver::results = c.results;
    RedirectingDriver::calls.clear();
    TestClient client;
    EXPECT_EQ(client.Get("http://h.test/first", 1, nullptr), c.answer);
    ASSERT_EQ(RedirectingDriver::calls.size(), c.calls);
    // The caller passes flags 1, and both attempts must show 0x400000: the second call gets the
    // rewritten flags again and differs in the URL alone.
    EXPECT_EQ(RedirectingDriver::calls[0], std::make_pair(std::string("http://h.test/first"), 0x400000u));
    if (c.calls == 2) {
      EXPECT_EQ(RedirectingDriver::calls[1], std::make_pair(std::string("http://h.test/elsewhere"), 0x400000u));
    }
  }
}

TEST(QALHttpClient, TheOperationsWithoutFunctionAnswerMinusTen) {
  {
    ScriptedKinds kinds;
    TestClient client;
    ASSERT_NE(client.Driver(), nullptr);
    EXPECT_EQ(client.NoFunction("http://h.test/", 0, nullptr), -10);
    EXPECT_EQ(client.NoFunction2("http://h.test/", 0, nullptr), -10);
    EXPECT_TRUE(client.Scripted()->requests.empty());
  }
  // Without a driver the other verbs answer -1. These two still answer -10, so their result
  // doesn't depend on a driver, nor on the URL, which is null here.
  ScriptedKinds none(nullptr, nullptr);
  TestClient client;
  ASSERT_EQ(client.Driver(), nullptr);
  EXPECT_EQ(client.NoFunction(nullptr, 0, nullptr), -10);
  EXPECT_EQ(client.NoFunction2(nullptr, 0, nullptr), -10);
}

TEST(QALHttpClient, KeepErrorBodyNeedsFourBytes) {
  ScriptedKinds kinds;
  TestClient client;
  // Eight bytes holding 1. On a little-endian machine the first four read as 1 as well, so a
  // client that ignored the length would store 1 and the next check would fail.
  const std::int64_t wide = 1;
  EXPECT_EQ(client.SetOptions(kQALHttpOptionKeepErrorBody, &wide, 8), E_INVALIDARG);
  EXPECT_EQ(client.KeepErrorBody(), 0);
  std::int32_t value = 0;
  std::size_t length = 4;
  // KeepErrorBody reads the client's copy and GetOptions asks the driver, so the two checks
  // together show that a refused value reached neither and an accepted one reached both.
  ASSERT_EQ(client.GetOptions(kQALHttpOptionKeepErrorBody, &value, &length), 0);
  EXPECT_EQ(value, 0);
  const std::int32_t on = 1;
  EXPECT_EQ(client.SetOptions(kQALHttpOptionKeepErrorBody, &on, 4), 0);
  EXPECT_EQ(client.KeepErrorBody(), 1);
  ASSERT_EQ(client.GetOptions(kQALHttpOptionKeepErrorBody, &value, &length), 0);
  EXPECT_EQ(value, 1);
}

// Serves only to have its references counted, so both handlers just answer 0.
class CountedCallback : public QALHttpCallback {
 public:
  ZYLSysResult GetUploadData(int, QALHttpUploadPiece*) override { return 0; }
  ZYLSysResult OnData(int, QALHttpDataBlock*) override { return 0; }
};

TEST(QALHttpClient, TheCallbackIsKeptAndHandedToTheDriver) {
  ScriptedKinds kinds;
  // The holder takes over the reference the object is born with. That is why the count below is 3
  // with a client and its driver, and 1 once both have let go.
  QALSysRefHolder<CountedCallback> first(new CountedCallback);
  QALSysRefHolder<CountedCallback> second(new CountedCallback);
  {
    TestClient client;
    EXPECT_EQ(client.SetCallback(first.get()), 0);
    EXPECT_EQ(first->GetReferenceCount(), 3);  // ours, the client's, the driver's
    EXPECT_EQ(client.Driver()->Callback(), first.get());
    // Replacing the callback must drop two references to the old one, the client's and the
    // driver's, taking its count from 3 to 1.
    EXPECT_EQ(client.SetCallback(second.get()), 0);
    EXPECT_EQ(first->GetReferenceCount(), 1);
    EXPECT_EQ(client.Driver()->Callback(), second.get());
  }
  // The client's end released the driver (and with it its reference).
  EXPECT_EQ(second->GetReferenceCount(), 1);
}

TEST(QALHttpClient, AClientWithoutADriverAnswersMinusOneAndChangesNothing) {
  ScriptedKinds none(nullptr, nullptr);
  TestClient client;
  ASSERT_EQ(client.Driver(), nullptr);
  QALSysRefHolder<CountedCallback> callback(new CountedCallback);
  EXPECT_EQ(client.SetCallback(callback.get()), E_FAIL);
  // A refused callback must not be kept: a reference left in the client would make this 2.
  EXPECT_EQ(callback->GetReferenceCount(), 1);
  void* body = nullptr;
  int length = 0;
  char* text = nullptr;
  std::size_t size = 0;
  int done = 0;
  const std::int32_t on = 1;
  // A braced list is evaluated from left to right, so all these calls run in order on the one
  // client before any answer is checked. The SelectDriver row drops the call's own answer and
  // lists -1 itself, so it shows only that the call gets by without a driver.
  const std::vector<std::pair<const char*, ZYLSysResult>> answers = {
      {"Probe", client.Probe(1)},
      {"PrepareDriver", client.PrepareDriver("http://h.test/")},
      {"Get", client.Get("http://h.test/", 1, &body, &length, nullptr)},
      {"GetRange", client.GetRange("http://h.test/", 0, 0, 0, 10, nullptr)},
      {"Post", client.Post("http://h.test/", 0, 1, nullptr, nullptr)},
      {"PostData", client.PostData("http://h.test/", 0, "x", 1, 1, nullptr)},
      {"Put", client.Put("http://h.test/", 0, 1, nullptr)},
      {"Patch", client.Patch("http://h.test/", 0, 1, nullptr)},
      {"Head", client.Head("http://h.test/")},
      {"Options", client.Options("http://h.test/", 0)},
      {"Delete", client.Delete("http://h.test/", 0, nullptr)},
      {"Link", client.Link("http://h.test/", 0, nullptr)},
      {"OpenRequest", client.OpenRequest("GET", "http://h.test/", 0, nullptr)},
      {"AddRequestHeaders", client.AddRequestHeaders("X-A: 1\r\n", kQALHttpHeaderReplace)},
      {"SendRequest", client.SendRequest("x", 1)},
      {"SendRawData", client.SendRawData("x", 1)},
      {"CloseRequest", client.CloseRequest()},
      {"GetResponseHeaders", client.GetResponseHeaders(&text, &size, nullptr, 19, nullptr)},
      {"DownloadEx", client.DownloadEx(0, &size, &text, &done)},
      {"GetOptions", client.GetOptions(2, &length, &size)},
      {"SetOptions", client.SetOptions(kQALHttpOptionKeepErrorBody, &on, 4)},
      {"GetBody", client.GetBody(&size, &text)},
      {"SelectDriver", (client.SelectDriver("http://h.test/"), -1)},
  };
  for (const auto& [name, answer] : answers) EXPECT_EQ(answer, -1) << name;
  EXPECT_EQ(client.GetRedirectUrl(), nullptr);
  EXPECT_EQ(client.Driver(), nullptr);
  EXPECT_EQ(client.KeepErrorBody(), 0);
  EXPECT_EQ(body, nullptr);
  EXPECT_EQ(text, nullptr);
}

TEST(QALHttpClient, UrlKinds) {
  struct Case {
    const char* url;
    bool driverSet;
    char kind;
  };
  const Case cases[] = {
      {"http://h/", true, 'D'},  {"https://h/", true, 's'}, {"ws://h/", true, 'z'},  {"wss://h/", true, 0},
      {"ftp://h/", true, 0},     {"HTTP://h/", true, 0},    {nullptr, true, 0},      {"http://h/", false, 'W'},
      {"https://h/", false, 'W'}, {"ws://h/", false, 'W'},  {"x", false, 'W'},       {nullptr, false, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QALHttpUrlDriverKind(c.url, c.driverSet), c.kind) << (c.url != nullptr ? c.url : "(null)");
  }
}

// ---- Driver choice, one process per "HTTPDriver" setting ------------------------

struct ChoiceRow {
  const char* url;
  bool hubOn;
  char kind;      // the driver's kind after the choice
  // Never true together with the next field: a new driver takes over the old request id, and a
  // driver that stays gets a new one. With the hub on both are false.
  bool replaced;  // another driver object
  bool renewed;   // a new request id
};

// The expected choice for each setting: the kind a client is built with,
// then for http, https, ws, wss and a null URL with the hub off the kind after
// the choice and "+" for the same driver with a new request id, "*" for a new
// driver that took over the request id. With the hub on nothing changes.
struct SettingChoices {
  const char* setting;  // null: unset
  char constructed;
  // Two characters each, the kind and then the mark. Under "HTTP2" the https entry is "W*"
  // although the client already holds a 'W' driver: the URL asks for 's', which doesn't match, so
  // a new WinINet driver is made.
  const char* hubOff[5];
};
const SettingChoices kChoices[] = {
    {nullptr, 'W', {"W+", "W+", "W+", "W+", "W+"}},
    {"HTTP2", 'W', {"D*", "W*", "W+", "W+", "W+"}},  // the copy driver is absent: WinINet
    {"1", 'D', {"D+", "W*", "D+", "D+", "D+"}},
    {"http2", 'D', {"D+", "W*", "D+", "D+", "D+"}},
};

// A setting that is not in the table gives no rows and leaves the constructed kind as it was, so
// the caller has to check the number of rows.
std::vector<ChoiceRow> ExpectedChoices(const std::string& setting, bool set, char* constructed) {
  const char* urls[] = {"http://h.test/", "https://h.test/", "ws://h.test/", "wss://h.test/", nullptr};
  std::vector<ChoiceRow> rows;
  for (const SettingChoices& choices : kChoices) {
    // The first half pairs an unset variable with the null row alone. It also keeps the null
    // pointer away from the string comparison, which is reached only when both sides have a value.
    if ((choices.setting != nullptr) != set || (set && setting != choices.setting)) continue;
    *constructed = choices.constructed;
    for (int i = 0; i < 5; ++i) {
      rows.push_back({urls[i], true, choices.constructed, false, false});
      const char* off = choices.hubOff[i];
      // For example, "D*" becomes kind 'D', replaced and not renewed, and "W+" becomes kind 'W',
      // renewed and not replaced.
      rows.push_back({urls[i], false, off[0], off[1] == '*', off[1] == '+'});
    }
  }
  return rows;
}

// Run by QALHttpClient.DriverChoice in a process of its own.
TEST(QALHttpClientChild, DriverChoice) {
  if (!QALGetEnvU("QALHTTP_CHOICE_CHILD")) GTEST_SKIP() << "run by QALHttpClient.DriverChoice";
  ScriptedKinds kinds;
  std::string setting;
  const bool set = QALGetEnvU("HTTPDriver", &setting);
  char constructed = 0;
  const std::vector<ChoiceRow> rows = ExpectedChoices(setting, set, &constructed);
  // Five URLs, each with the hub on and off. Without this check a setting unknown to the table
  // would run the loop zero times and pass.
  ASSERT_EQ(rows.size(), 10u) << "no rows for this setting";
  for (const ChoiceRow& row : rows) {
    const std::string name = std::string(row.url != nullptr ? row.url : "(null)") + (row.hubOn ? " hub" : "");
    // Each row needs its own client, since the choice made for one URL can change the driver the
    // next one would start from.
    TestClient client;
    ASSERT_NE(client.Driver(), nullptr);
    EXPECT_EQ(client.Driver()->GetType(), constructed);
    client.SetHubOn(row.hubOn);
    const QALHttpDriver* before = client.Driver();
    // Copied before the choice, which may release this driver. Afterwards the old pointer is good
    // for comparing addresses only.
    const std::uint32_t id = before->RequestId();
    EXPECT_EQ(client.PrepareDriver(row.url), 0);
    EXPECT_EQ(client.Driver()->GetType(), row.kind) << name;
    EXPECT_EQ(client.Driver() != before, row.replaced) << name;
    EXPECT_EQ(client.Driver()->RequestId() != id, row.renewed) << name;
  }
  // Headers added before a swap belong to the driver they were given to.
  if (set && setting == "HTTP2") {
    // Built with a 'W' driver, which receives the header. The http URL then asks for 'D', so the
    // request goes out on a new driver that took over the request id but not the header.
    TestClient client;
    ASSERT_EQ(client.AddRequestHeaders("X-Carried: 1\r\n", kQALHttpHeaderReplace), 0);
    ASSERT_EQ(client.Get("http://h.test/", 0, nullptr), 0);
    ASSERT_EQ(client.Driver()->GetType(), 'D');
    ASSERT_EQ(client.Scripted()->requests.size(), 1u);
    EXPECT_EQ(client.Scripted()->requests[0].Find("X-Carried"), nullptr);
  }
}

// The copy function a library "QALSysTS" would offer: a scripted driver of
// kind 's', or none.
bool copyAnswersADriver = true;
// Kept for comparing addresses only, as the driver it points to may be gone once the client has
// taken the copy.
const QALHttpDriver* copiedFrom = nullptr;
QALHttpDriver* CopyDriver(QALHttpDriver* current) {
  copiedFrom = current;
  return copyAnswersADriver ? MakeScripted<'s'>(nullptr, 1, 1) : nullptr;
}

// Run by QALHttpClient.TheCopyDriverTakesOverHttps in a process of its own
// (the function table and the look-ups are the process's for good).
TEST(QALHttpClientChild, CopyDriver) {
  if (!QALGetEnvU("QALHTTP_COPY_CHILD")) GTEST_SKIP() << "run by QALHttpClient.TheCopyDriverTakesOverHttps";
  // Has to come before the first https request of the process, because the outcome of the look-up
  // is kept from then on.
  ASSERT_EQ(ZYLSysRegisterLoadableFunction("QALSysTS", "QALBuildHttpDriverWithCopy",
                                           reinterpret_cast<void*>(&CopyDriver)),
            0);
  ScriptedKinds kinds;
  {
    TestClient client;
    ASSERT_EQ(client.Driver()->GetType(), 'D');
    QALHttpDriver* before = client.Driver();
    const std::uint32_t id = before->RequestId();
    ASSERT_EQ(client.Get("https://h.test/", 0, nullptr), 0);
    EXPECT_EQ(client.Driver()->GetType(), 's');
    EXPECT_EQ(copiedFrom, before);  // the copy was made from the current driver
    EXPECT_EQ(client.Driver()->RequestId(), id);
    EXPECT_EQ(client.Scripted()->requests.size(), 1u);
  }
  // The function is still found but now makes nothing. This differs from an absent function, where
  // a WinINet driver is made: here the 'D' driver has to stay.
  copyAnswersADriver = false;
  TestClient client;
  QALHttpDriver* before = client.Driver();
  const std::uint32_t id = before->RequestId();
  EXPECT_EQ(client.PrepareDriver("https://h.test/"), 0);
  // No copy: the driver stays and gets a new request id.
  EXPECT_EQ(client.Driver(), before);
  EXPECT_NE(client.Driver()->RequestId(), id);
}

TEST(QALHttpClient, TheCopyDriverTakesOverHttps) {
  std::string output;
  // The value 1 makes the child's clients start with a 'D' driver, so the change to 's' can be
  // seen.
  const int status = RunSelf("env HTTPDriver=1 QALHTTP_COPY_CHILD=1", "QALHttpClientChild.CopyDriver", &output);
  EXPECT_EQ(status, 0) << output;
  // The exit status alone proves little: a skipped test or a filter that matches nothing also ends
  // with 0, but then the summary does not count one passed test.
  EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

TEST(QALHttpClient, DriverChoice) {
  // The first entry removes a variable that this process may have inherited. The last differs from
  // "HTTP2" in case only and must behave like any other value, giving a 'D' driver at
  // construction.
  const char* settings[] = {"env -u HTTPDriver", "env HTTPDriver=HTTP2", "env HTTPDriver=1", "env HTTPDriver=http2"};
  for (const char* setting : settings) {
    std::string output;
    const int status =
        RunSelf(std::string(setting) + " QALHTTP_CHOICE_CHILD=1", "QALHttpClientChild.DriverChoice", &output);
    EXPECT_EQ(status, 0) << setting << "\n" << output;
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << setting << "\n" << output;
  }
}

}  // namespace
