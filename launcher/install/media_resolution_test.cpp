#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "launcher/foundation/json_driver.h"
#include "launcher/functions/lock_table.h"
#include "launcher/install/installation_context.h"
#include "launcher/install/registry.h"
#include "launcher/web/service_standin_test_support.h"
#include "platform/registry_test_support.h"

namespace {

// A parse failure is recorded but does not stop the test, so the caller may still be handed
// whatever root the driver has.
JSON::ValuePtr Parse(const std::string& text) {
  JSON::Driver driver;
  EXPECT_TRUE(driver.Parse(text)) << text;
  return driver.GetRoot();
}

// The helper's reply to a web-service call: the answer text as a String.
std::string Answer(const std::string& body) {
  auto reply = JSON::MakeObject();
  // The call itself reports 0 in every reply, so the failing cases differ only in the body.
  reply->Set("rc", JSON::MakeNumber("0"));
  reply->Set("content", JSON::MakeString(body, false));
  return reply->ToString();
}

// Carries no code level, which lets the look-up test show that a medium's level comes from the
// block.
std::string Medium(const std::string& name, const std::string& md5) {
  return R"({"url": "https://dl.quorvane.com/m/)" + name + R"(", "md5": ")" + md5 +
         R"(", "size": "1", "CAFPath": "https://caf.quorvane.com/c", "description": "d"})";
}

// Holds the base context and builds blocks on it; the hot-fix fixture reuses both.
class MediaResolutionTest : public service_test::BoundHelperTest {
 protected:
  MediaResolutionTest() : BoundHelperTest("resolve-1", "resolve_pipe", "UTC") {}

  // The text in extra is pasted right after the URL's closing quote, so it must be empty or start
  // with a comma. Each call replaces base_, while blocks from earlier calls stay in use in some
  // tests.
  InstallationContext Block(const std::string& url, const std::string& extra = "") {
    const RosetteRequestInfo request = Request();
    base_ = std::make_unique<InstallationContext>(request, request.protocolVersion,
                                                  Parse(R"({"oiid": "OI", "codeLevel": "20240131T101500Z"})"));
    return InstallationContext(Parse(R"({"process": ["ABC"], "release": "R1", "webServiceURL": ")" + url + "\"" +
                                     extra + "}"),
                               *base_);
  }

  std::unique_ptr<InstallationContext> base_;
};

// An answer with three media must fill the block and add two contexts; each failure must give its
// own code and leave the block without a valid medium.
TEST_F(MediaResolutionTest, TheLookUpAnswerGivesTheMediaOrTheCode) {
  struct Case {
    std::string url;
    std::string answer;  // empty: the helper is not asked
    int code;
    std::size_t further;
  };
  const std::string ok = "https://media.quorvane.com/ws/";
  // The two 164 cases differ from the accepted URL in scheme or in host. They have no answer
  // because the refusal comes before the helper is asked.
  const std::vector<Case> cases = {
      {ok, R"({"result": [)" + Medium("a.zip", "AA") + "," + Medium("b.zip", "BB") + "," + Medium("c.zip", "CC") + "]}",
       0, 2},
      {ok, R"({"result": []})", 150, 0},
      {ok, R"({"error": "boom"})", 151, 0},
      {ok, "not json", 151, 0},
      {"http://media.quorvane.com/ws/", "", 164, 0},
      {"https://media.example.org/ws/", "", 164, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url + " " + c.answer);
    std::vector<std::string> replies;
    if (!c.answer.empty()) replies.push_back(Answer(c.answer));
    // A new helper for each case keeps the replies of one case from reaching the next.
    process_test::FakeHelper helper(pipe_, replies);
    ASSERT_TRUE(helper.Listening());
    InstallationContext block = Block(c.url);
    std::vector<InstallationContext> further;
    EXPECT_EQ(block.ResolveMediaData(further), c.code);
    // Must stop the case on a mismatch, since the lines below index further[0] and further[1].
    ASSERT_EQ(further.size(), c.further);
    if (c.code == 0) {
      EXPECT_EQ(block.mediaInfo.GetFileName(), "a.zip");
      EXPECT_EQ(further[0].mediaInfo.GetFileName(), "b.zip");
      // The answer spelled this hash CC; it is expected back in lower case.
      EXPECT_EQ(further[1].mediaInfo.GetHash(), "cc");
      // Every medium carries the block's code level; copies share the sink.
      EXPECT_EQ(further[1].mediaInfo.GetCodeLevel(), "20240131T101500Z");
      EXPECT_EQ(further[0].dataSink, block.dataSink);
      // The two hold different media, b.zip and a.zip, so equal texts mean that ToString leaves
      // the medium out.
      EXPECT_EQ(further[0].ToString(), block.ToString());
    } else {
      EXPECT_FALSE(block.mediaInfo.IsValid());
    }
  }
}

// First a merge that succeeds, with an overlapping id, a new id and a clashing log key; then one
// refusal for each field that Merge compares.
TEST_F(MediaResolutionTest, MergeFoldsProcessesOrRefusesMismatches) {
  InstallationContext own = Block("https://media.quorvane.com/ws/");
  own.oiidProcesses = {{"X", {"A"}}};
  InstallationContext other = own;
  // B is listed twice on purpose: only processes already in own are filtered out, so both copies
  // must arrive.
  other.oiidProcesses = {{"X", {"A", "B", "B"}}, {"Y", {"C"}}};
  other.extLogData = {{"k", JSON::MakeString("other", false)}, {"n", JSON::MakeNumber("1")}};
  own.extLogData = {{"k", JSON::MakeString("own", false)}};
  ASSERT_TRUE(own.Merge(other));
  EXPECT_EQ(own.oiidProcesses.at("X"), (std::vector<std::string>{"A", "B", "B"}));
  EXPECT_EQ(own.oiidProcesses.at("Y"), (std::vector<std::string>{"C"}));
  EXPECT_EQ(own.extLogData.at("k")->GetString(), "own");
  EXPECT_EQ(own.extLogData.count("n"), 1u);

  struct Mismatch {
    const char* field;
    void (*change)(InstallationContext&);
  };
  // One row for each field compared in Merge; a field added there needs a row here. The lambdas
  // capture nothing, which lets them convert to the plain function pointer.
  const Mismatch mismatches[] = {
      {"BaseInstallIdForHF", [](InstallationContext& c) { c.baseInstallIdForHF = "1"; }},
      {"BaseInstallPathForHF", [](InstallationContext& c) { c.baseInstallPathForHF = "/x"; }},
      {"DefaultTargetPath", [](InstallationContext& c) { c.defaultTargetPath = "/other"; }},
      {"InstallCnt", [](InstallationContext& c) { c.installCnt = !c.installCnt; }},
      {"InstVarData", [](InstallationContext& c) { c.instVarData["v"] = "1"; }},
      {"OsdsToUse", [](InstallationContext& c) { c.osdsToUse = "other"; }},
      {"TypeToUse", [](InstallationContext& c) { c.typeToUse = "OTHER"; }},
  };
  for (const Mismatch& m : mismatches) {
    SCOPED_TRACE(m.field);
    InstallationContext a = Block("https://media.quorvane.com/ws/");
    InstallationContext b = a;
    // Gives b something to fold in, so that the refusal is tested with a merge that would have had
    // work to do.
    b.oiidProcesses = {{"Z", {"Q"}}};
    m.change(b);
    const std::string before = a.ToString();
    core_testing::ResetCore();
    EXPECT_FALSE(a.Merge(b));
    EXPECT_EQ(a.ToString(), before);
    // The field name followed by "[own:" is how Merge starts each mismatch, so this shows that the
    // warning names the right field.
    EXPECT_TRUE(BacklogHas(std::string(m.field) + "[own:"));
  }
}

// Repeats the same choices under three time zones, then checks CodeLevelSeconds and the fallback
// messages directly.
TEST_F(MediaResolutionTest, ThePrincipalIsTheLatestCodeLevelInAnyTimeZone) {
  struct Case {
    std::vector<std::string> levels;
    std::size_t principal;
  };
  // In the first row the last two levels tie and the earlier one wins. In the second, index 0 has
  // the wrong shape and index 1 counts as too old. The third relies on a lower-case z being
  // accepted, and the fourth has no usable level, so it falls back to 0.
  const std::vector<Case> cases = {
      {{"20230101T000000Z", "20240101T000000Z", "20240101T000000Z"}, 1},
      {{"2024-01-01", "19700101T000000Z", "20240131T101500Z"}, 2},
      {{"20240101T000000z", "20231231T235959Z"}, 0},
      {{"garbage", "19691231T235959Z"}, 0},
      // One second apart across midnight UTC: local time must not blur it.
      {{"20240310T015959Z", "20240310T020000Z", "20240310T015959Z"}, 1},
  };
  // Los Angeles has no local 02:00 on 10 March 2024, when its clocks jump to 03:00, so the last
  // row probes for a level read as local time.
  for (const char* zone : {"UTC", "America/Los_Angeles", "Pacific/Kiritimati"}) {
    setenv("TZ", zone, 1);
    // Makes the C library take up the new TZ value. The last zone stays set for the checks after
    // the loop.
    tzset();
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(zone) + " " + c.levels.front());
      std::vector<InstallationContext> contexts;
      for (const auto& level : c.levels) {
        InstallationContext context;
        context.mediaInfo = MediaInfo("https://dl/x.zip", "x.zip", "aa", 1, "MD5", "", "", false, level);
        contexts.push_back(context);
      }
      EXPECT_EQ(InstallationContext::ChoosePrincipal(contexts, "[T] "), c.principal);
    }
  }
  // Checked against Python: calendar.timegm((2024, 1, 31, 10, 15, 0)).
  EXPECT_EQ(InstallationContext::CodeLevelSeconds("20240131T101500Z"), 1706696100);
  EXPECT_EQ(InstallationContext::CodeLevelSeconds("19700101T000000Z"), 0);
  EXPECT_EQ(InstallationContext::CodeLevelSeconds("2024-01-31"), -1);
  core_testing::ResetCore();
  // A single context with a level that is too old leads to both messages: the rejection of the
  // level and the fallback to the first context.
  std::vector<InstallationContext> old(1);
  old[0].mediaInfo = MediaInfo("u", "x.zip", "aa", 1, "MD5", "", "", false, "19700101T000000Z");
  InstallationContext::ChoosePrincipal(old, "[T] ");
  EXPECT_TRUE(BacklogHas("[T] The CodeLevel [19700101T000000Z] of the media ["));
  EXPECT_TRUE(BacklogHas("is too old! (before 1970)"));
  EXPECT_TRUE(BacklogHas("[T] No media selected as principal! Taking the first one: ["));
}

// The monitoring records of a request that names its token, in order, as the
// helper received them in one "logRecords" call.
TEST_F(MediaResolutionTest, LockAndLogSendsTheRecordsInOrder) {
  // Only one reply is prepared, because the records are expected in a single call.
  process_test::FakeHelper helper(pipe_, {Answer(R"({"result": 14})")});
  ASSERT_TRUE(helper.Listening());
  const RosetteRequestInfo request = Request();  // protocol 3.1
  // The base names a logging token, so no "requestedFrom" record is expected. The extra log data
  // is given as z, then a, but arrives sorted by key.
  InstallationContext base(
      request, request.protocolVersion,
      Parse(R"({"LoggingCurrentId": "tok-7", "LoggingWebServiceURL": "https://monitor.quorvane.com/m/",
               "codeType": "CT", "levelType": "LT", "codeLevel": "CL", "clusterID": "C1",
               "extLogData": {"z": 1, "a": "x"}})"));
  InstallationContext block(Parse(R"({"oiid": "O", "process": ["P1", "P2"]})"), base);
  ASSERT_EQ(block.dataSink, base.dataSink);
  // The argument says the installation is not sequential, which together with protocol 3.1 brings
  // in the multimedia record.
  EXPECT_EQ(block.LockAndLog(false), 0);
  // A context sharing the opened sink sends nothing more.
  InstallationContext again = block;
  EXPECT_EQ(again.LockAndLog(false), 0);

  const auto received = helper.Received();
  // Still one message after two LockAndLog calls: the copy found the shared sink open and sent
  // nothing.
  ASSERT_EQ(received.size(), 1u);
  const JSON::ValuePtr message = Parse(received[0]);
  // The records are nested: the first element of args holds a string, and that string is itself
  // JSON with the records under params.
  const JSON::ValuePtr action = JSON::GetMember(message, "args")->GetElement(0);
  const JSON::ValuePtr call = Parse(JSON::GetMember(action, "arg")->GetString());
  std::vector<std::string> keys;
  const JSON::ValuePtr records = JSON::GetMember(JSON::GetMember(call, "params"), "records");
  ASSERT_TRUE(records && records->IsArray()) << received[0];
  std::string processList;
  for (const auto& record : records->GetArrayValues()) {
    keys.push_back(JSON::GetMember(record, "key")->GetString());
    if (keys.back() == "daemon-input_oiid.process_list") processList = JSON::GetMember(record, "value")->GetString();
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"daemon-current_version", "OS", "Architecture", "Distribution", "a", "z",
                                            "daemon-install_level_type", "Stack", "ClientID",
                                            "daemon-input_oiid.process_list", "daemon-clusterID",
                                            "daemon-multimedia_installation_id"}));
  // Both sides go through Parse and ToString, so differences in spacing do not matter.
  EXPECT_EQ(Parse(processList)->ToString(), Parse(R"([{"oiid": "O", "process": ["P1", "P2"]}])")->ToString());
}

// Adds three registry entries to the fixture: one installation at /usr, and RegB at /etc under two
// GA keys, which makes any search for the latter ambiguous.
class HotFixBaseTest : public MediaResolutionTest {
 protected:
  void SetUp() override {
    MediaResolutionTest::SetUp();
    Registry::ResetForTests();
    store_ = std::make_unique<platform::testing::ScopedRegistryStore>();
    const std::string cygnet = "SOFTWARE\\Quorvane\\Cygnet\\";
    for (const auto& [key, path] : std::vector<std::pair<std::string, std::string>>{
             {cygnet + "GA1\\Full\\RegA", "/usr"}, {cygnet + "GA1\\Full\\RegB", "/etc"},
             {cygnet + "GA2\\Full\\RegB", "/etc"}}) {
      store_->Hklm(key, "Level", "R1");
      store_->Hklm(key, "Path", path);
      store_->Hklm(key, "Osds", "linux_x64");
    }
    FunctionalCore::ClearLocksForTests();
  }
  // A monitoring URL the sink refuses: no helper is asked.
  InstallationContext HotFix(const std::string& extra) {
    // The refused logging address also shows that LockAndLog goes on to the base installation when
    // its sink does not open.
    return Block("https://media.quorvane.com/ws/", R"(, "LoggingWebServiceURL": "http://refused/")" + extra);
  }
  void TearDown() override {
    FunctionalCore::ClearLocksForTests();
    Registry::ResetForTests();
    // The store goes after the registry state has been reset, the reverse of the order in SetUp.
    store_.reset();
    MediaResolutionTest::TearDown();
  }
  // Asks the registry for the id instead of spelling it out in the tests. When several entries
  // match, as for /etc, it takes the first.
  std::string IdOf(const std::string& path) {
    std::vector<CygnetInstall> found;
    Registry::FindInstall(found, "", "", path, "");
    return found.empty() ? "" : found.front().GetId();
  }
  std::unique_ptr<platform::testing::ScopedRegistryStore> store_;
};

TEST_F(HotFixBaseTest, TheBaseInstallationIsFoundAndHeld) {
  const std::string idA = IdOf("/usr");
  const std::string idB = IdOf("/etc");
  // An empty id would make LockAndLog return 0 as if no base had been named, so the cases below
  // would prove nothing.
  ASSERT_FALSE(idA.empty());
  struct Case {
    std::string extra;
    int code;
  };
  const std::vector<Case> cases = {
      {R"(, "baseInstallIdForHF": ")" + idB + "\"", 101},  // the same id under two GA keys
      {R"(, "baseInstallIdForHF": "123")", 159},
      {R"(, "baseInstallPathForHF": "/nowhere")", 159},
      {R"(, "baseInstallPathForHF": "/etc")", 101},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra);
    InstallationContext context = HotFix(c.extra);
    EXPECT_EQ(context.LockAndLog(true), c.code);
    // A search that fails must leave no lock behind; the hold is created only after exactly one
    // match.
    EXPECT_EQ(FunctionalCore::DumpLocks(), "");
  }

  // Found by path: the id, the path and the target are the installation's.
  InstallationContext first = HotFix(R"(, "baseInstallPathForHF": "/usr")");
  EXPECT_EQ(first.LockAndLog(true), 0);
  EXPECT_EQ(first.baseInstallIdForHF, idA);
  EXPECT_EQ(first.defaultTargetPath, "/usr");
  // The lock outlives LockAndLog because the context keeps the hold.
  EXPECT_TRUE(FunctionalCore::IsLocked(idA, ""));

  // A second context on the same base is refused, and its refusal leaves
  // the first hold in place.
  InstallationContext second = HotFix(R"(, "baseInstallIdForHF": ")" + idA + "\"");
  EXPECT_EQ(second.LockAndLog(true), 109);
  // The refused context has no hold of its own, so its release must not free the first one's.
  second.ReleaseBaseInstallHold();
  EXPECT_TRUE(FunctionalCore::IsLocked(idA, ""));
  // Copied while the hold is in place, so both contexts point to the same hold.
  InstallationContext copy = first;
  first.ReleaseBaseInstallHold();
  EXPECT_FALSE(FunctionalCore::IsLocked(idA, ""));
  copy.ReleaseBaseInstallHold();  // released once, by whoever goes first

  // Another operation holds the base: 109, and its lock survives.
  ASSERT_TRUE(FunctionalCore::Lock(idA, "uninstall"));
  {
    InstallationContext third = HotFix(R"(, "baseInstallIdForHF": ")" + idA + "\"");
    EXPECT_EQ(third.LockAndLog(true), 109);
    third.ReleaseBaseInstallHold();
  }
  // Checked after the inner scope ends, so neither the release nor the destruction of the refused
  // context may drop the other operation's lock.
  EXPECT_TRUE(FunctionalCore::IsLocked(idA, ""));
}

}  // namespace
