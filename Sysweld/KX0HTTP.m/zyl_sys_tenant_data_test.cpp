// Tenant and service discovery against a Python stand-in of the registry, the
// apps listing and the identity service (zyl_sys_tenant_data_standin.py).
// Discovery happens once per process and the driver choice is read once per
// process, so each scenario runs this program again (with the default
// driver, over HTTPS with a test CA) with its own arguments, environment and
// steps; the parent
// checks what the child printed, the traces of the tracer "Services" and
// every request the stand-in logged. The readers are also fed answers
// directly.
#include "Sysweld/KX0HTTP.m/zyl_sys_tenant_data.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Sysweld/KX0HTTP.m/http_test_support.h"
#include "Sysweld/KX0HTTP.m/qal_http_pools.h"
#include "Sysweld/KX0HTTP.m/qal_http_worker_test_support.h"
#include "Sysweld/QALSysTS00.m/qal_env.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_args.h"
#include "platform/http_client_test_support.h"
#include "platform/test_seams_test_support.h"

namespace {

// Any result but 0 from the lookup gives "(none)", so a missing argument prints differently from
// one that is set but empty. Row Origin3FromUrl relies on this with "arg AppnestURL=(none)". The
// steps "registry" and "list" also read their inputs here, so their rows must supply the arguments
// they use.
std::string Arg(const char* name) {
  int count = 0;
  std::string value;
  if (ZYLSysTSGetArgEx(name, &count, nullptr, &value) != 0) return "(none)";
  return value;
}

// As with Arg, an unset variable prints "(none)" and one set to an empty value prints as empty.
std::string Env(const char* name) {
  std::string value;
  return QALGetEnvU(name, &value) ? value : "(none)";
}

// Splits a record over three printed lines, each starting with the label. CheckScenario compares
// by prefix and moves on to a new line after each match, so a row may stop early in a line, but
// needs one entry for each of the three it wants checked. The indexes 1, 7 and 12 are the
// dashboard, identity and data management slots.
void PrintRecord(const char* label, const ZYLSysTenantData& r) {
  std::printf("@@ %s origin=%d tenant=%s completed=%d name=%s auth=%d\n", label, r.origin, r.tenantId.c_str(),
              r.completed, r.tenantName.c_str(), r.authenticationType);
  std::printf("@@ %s apps=%s registry=%s\n", label, r.appsListingUrl.c_str(), r.registryUrl.c_str());
  std::printf("@@ %s url1=%s url7=%s url12=%s\n", label, r.urls[1].c_str(), r.urls[7].c_str(), r.urls[12].c_str());
}

// ---- The child: runs the steps of DISCOVERY_STEPS ----------------------------------

TEST(ZYLSysTenantDataChild, Run) {
  // Without DISCOVERY_STEPS the test skips itself, so an ordinary run of the whole program passes
  // over it. The parent sets the variable in the command that starts the child.
  std::string steps;
  if (!QALGetEnvU("DISCOVERY_STEPS", &steps)) GTEST_SKIP() << "run by the scenarios below";
  std::string args;
  // The result is not needed: an unset or empty variable leaves args empty and the loop below adds
  // no argument, as row NoArgumentAtAll wants.
  QALGetEnvU("DISCOVERY_ARGS", &args);
  std::istringstream argList(args);
  for (std::string item; std::getline(argList, item, '|');) {
    // The split is at the first "=", so a value may hold more of them: "tenant=a&b=c" becomes the
    // name "tenant" with the value "a&b=c". An item without "=" is dropped.
    const std::size_t equals = item.find('=');
    if (equals != std::string::npos) ZYLSysTSAddArg(item.substr(0, equals), item.substr(equals + 1));
  }
  std::istringstream stepList(steps);
  // Becomes true with the first step that may send a request and stays true. It decides at the end
  // whether there are worker pools to wait for, so a new step that sends requests must be added to
  // this list.
  bool requests = false;
  for (std::string step; std::getline(stepList, step, ',');) {
    requests = requests || step == "nocas" || step == "cas" || step == "threads" || step == "registry" ||
               step == "list" || step == "up";
    if (step == "data") {
      ZYLSysTenantData record;
      // A value other than 0 is put in first, so the printed "origin=0" proves that the call
      // emptied the record and did not merely leave it alone.
      record.origin = 3;
      const ZYLSysResult result = ZYLSysGetCurrentTenantDataNoCAS(&record);
      std::printf("@@ data=%#010x origin=%d\n", static_cast<unsigned>(result), record.origin);
    } else if (step == "nocas") {
      std::printf("@@ nocas=%d\n", ZYLSysTenantDataSingletonInitNoCAS());
    } else if (step == "cas") {
      std::printf("@@ cas=%d\n", ZYLSysTenantDataSingletonInitCASOnce() ? 1 : 0);
    } else if (step == "record") {
      ZYLSysTenantData record;
      ZYLSysGetCurrentTenantDataNoCAS(&record);
      PrintRecord("user", record);
      // The record is reused and printed even when there is no public tenant. Rows that expect
      // "public=0" therefore expect no "public origin=" line after it.
      const bool hasPublic = ZYLSysGetPublicTenantData(&record);
      std::printf("@@ public=%d\n", hasPublic ? 1 : 0);
      PrintRecord("public", record);
    } else if (step == "publish") {
      // The order of these names and of the arguments below is the order in which rows must list
      // them, because printed lines are matched in sequence.
      for (const char* name : {"VIZOZIZAVARA_DUZ_IZI", "ZYLPLMBO_EXTAUTH"}) {
        std::printf("@@ env %s=%s\n", name, Env(name).c_str());
      }
      for (const char* name : {"tenant", "AppnestURL", "Url", "AtlasregURL"}) {
        std::printf("@@ arg %s=%s\n", name, Arg(name).c_str());
      }
    } else if (step == "id") {
      std::printf("@@ id=%s cloud=%d\n", ZYLSysGetCurrentTenantId().c_str(), ZYLSysIsCloudTenant() ? 1 : 0);
    } else if (step.rfind("tenant=", 0) == 0) {
      // Seven is the length of "tenant=", so "tenant=t2" sets the argument to "t2". It replaces
      // the value between two "id" steps, which shows whether the id is looked up again. Steps are
      // split at commas, so the value cannot contain one.
      ZYLSysTSAddArg("tenant", step.substr(7));
    } else if (step == "threads") {
      std::vector<std::thread> threads;
      // Atomic because sixteen threads add to it. Each call gives 1 or 0, so a sum of 16 means
      // that every caller saw success, while the row's three requests show that a single discovery
      // served them all.
      std::atomic<int> succeeded{0};
      for (int i = 0; i < 16; ++i) {
        threads.emplace_back([&] { succeeded += ZYLSysTenantDataSingletonInitNoCAS(); });
      }
      for (std::thread& thread : threads) thread.join();
      std::printf("@@ threads=%d\n", succeeded.load());
    } else if (step == "up") {
      // Opens the stand-in's port that refused connections so far.
      ZYLSysServicesRetrieving work;
      std::string body;
      bool loginPage = false;
      const ZYLSysResult result =
          work.Fetch(ZYLSysServicesRetrieving::Request::kAuthenticationType, Env("DISCOVERY_BASE") + "/_up", &body,
                     &loginPage);
      std::printf("@@ up=%#010x\n", static_cast<unsigned>(result));
    } else if (step == "swap") {
      const std::string routes = Env("DISCOVERY_ROUTES");
      // A rename replaces the old file in one step, so a reader of the path finds either the old
      // routes or the new ones. It throws if there is no ".next" file, so a row using "swap" must
      // fill nextRoutes.
      std::filesystem::rename(routes + ".next", routes);
    } else if (step == "registry") {
      ZYLSysServicesRetrieving work;
      // Calls the registry reader on a work object of its own, past the singleton and its stages,
      // so the raw result is printed and a row can expect one exact code.
      const ZYLSysResult result = work.InitFromAtlasreg(false, nullptr, Arg("AtlasregURL"), Arg("tenant"));
      std::printf("@@ registry=%#010x\n", static_cast<unsigned>(result));
    } else if (step == "list") {
      ZYLSysServicesRetrieving work;
      work.UserTenant().appsListingUrl = Arg("AppnestURL");
      std::size_t count = 0;
      // Prints the raw result of the list reader, again without the singleton. For example, a list
      // that lacks the tenant prints 0x00000491, which is 1169, together with the count of 1
      // platform that was read.
      const ZYLSysResult result = work.LoadServicesList(&count, Arg("AppnestURL"), Arg("tenant"), false);
      std::printf("@@ list=%#010x count=%zu\n", static_cast<unsigned>(result), count);
    }
  }
  // The clients hand their workers back to the pools on their own threads:
  // wait for them, so the process ends with every worker parked.
  for (QALHttpWorkerKind kind : {QALHttpWorkerKind::kDownload, QALHttpWorkerKind::kCallback}) {
    // Steps such as "id" or "data" alone send nothing, so those children leave before asking for a
    // pool.
    if (!requests) break;
    QALHttpThreadPool* pool = QALHttpThreadPool::Of(kind);
    if (pool != nullptr) {
      // If the workers are not all idle in time, this expectation fails the child, and its exit
      // status then fails the first assertion of CheckScenario.
      EXPECT_TRUE(http_testing::Eventually([&] { return pool->IdleCount() == pool->Size(); }, 30));
    }
  }
}

// ---- The parent: scenarios -----------------------------------------------------

// The stand-in: one Python process serving every scenario over HTTPS with a
// certificate of a test CA; a scenario's requests start with its name
// ("{B}" is https://127.0.0.1:PORT/<scenario>, "{D}" the same on the port
// that refuses connections until the scenario's step "up").
class StandIn {
 public:
  // Makes the certificates first because the server is started with them, then starts it and reads
  // its process id and two ports from the pipe. Reading blocks until each line arrives, so the
  // ports are known before a scenario is filled in. A failed start leaves the ports at 0, which
  // the last two expectations report.
  explicit StandIn(const std::string& folder) : folder_(folder) {
    const std::string certificates = folder + "/certificates";
    EXPECT_EQ(platform::testing::MakeTestCertificates(certificates), 0);
    caFile_ = certificates + "/ca.pem";
    const std::string program = std::string(TEST_SOURCE_DIR) + "/Sysweld/KX0HTTP.m/zyl_sys_tenant_data_standin.py";
    // The shell prints its own process id and is then replaced by Python through exec, which keeps
    // that id. The first line read is therefore the id of the server itself; without exec the
    // destructor would signal the shell and could leave Python running.
    pipe_ = popen(("echo $$; exec python3 '" + program + "' '" + folder + "' '" + certificates + "/valid.pem' '" +
                   certificates + "/valid.key'")
                      .c_str(),
                  "r");
    char line[32] = {};
    // The three reads depend on the order of output: the shell's id, then the main port, then the
    // port that refuses connections at first.
    if (pipe_ != nullptr && std::fgets(line, sizeof line, pipe_) != nullptr) pid_ = std::atoi(line);
    if (pipe_ != nullptr && std::fgets(line, sizeof line, pipe_) != nullptr) port_ = std::atoi(line);
    if (pipe_ != nullptr && std::fgets(line, sizeof line, pipe_) != nullptr) downPort_ = std::atoi(line);
    EXPECT_GT(port_, 0);
    EXPECT_GT(downPort_, 0);
  }
  ~StandIn() {
    // The server has to be stopped before pclose, which waits for the process to end. The check
    // matters too: an id of 0 would make "kill" signal the whole process group, this test
    // included.
    if (pid_ > 0) std::system(("kill " + std::to_string(pid_)).c_str());
    if (pipe_ != nullptr) pclose(pipe_);
  }
  // A copy would kill the process and close the pipe a second time, so copying is ruled out.
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  std::string Fill(std::string text, const std::string& scenario) const {
    const std::string base = "https://127.0.0.1:" + std::to_string(port_) + "/" + scenario;
    const std::string down = "https://127.0.0.1:" + std::to_string(downPort_) + "/" + scenario;
    for (std::size_t at; (at = text.find("{B}")) != std::string::npos;) text.replace(at, 3, base);
    for (std::size_t at; (at = text.find("{D}")) != std::string::npos;) text.replace(at, 3, down);
    return text;
  }
  // The scenario's folder, made with its routes.
  std::string Prepare(const std::string& scenario, const std::string& routes) const {
    const std::string folder = folder_ + "/" + scenario;
    // Creates the scenario's folder and its traces folder in one call. It has to come before
    // WriteRoutes, because opening the output file does not create folders.
    std::filesystem::create_directories(folder + "/traces");
    WriteRoutes(folder + "/routes.json", scenario, routes);
    return folder;
  }
  void WriteRoutes(const std::string& path, const std::string& scenario, const std::string& routes) const {
    // The stream is a temporary, so the file is complete and closed when this statement ends,
    // before a child can ask for a route. Empty routes are written as "{}" so that the file still
    // holds a JSON object.
    std::ofstream(path) << Fill(routes.empty() ? "{}" : routes, scenario);
  }
  const std::string& CaFile() const { return caFile_; }
  // Every logged request of a scenario as its JSON line.
  std::vector<std::string> Lines(const std::string& scenario) const {
    // If the log does not exist, the stream fails to open and the result is empty, which equals
    // the empty request list of rows that expect no traffic.
    std::ifstream in(folder_ + "/" + scenario + "/requests.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // The targets of a scenario's logged requests (without the scenario), in order.
  std::vector<std::string> Targets(const std::string& scenario) const {
    std::vector<std::string> values;
    // The value is found by plain text search, so the log must write the key with exactly one
    // space after the colon. The target ends at the next quote and is not decoded: "%26" stays
    // "%26", which lets a row check the encoding of the tenant id. Lines without the key are
    // passed over.
    const std::string key = "\"target\": \"";
    for (const std::string& line : Lines(scenario)) {
      const std::size_t at = line.find(key);
      if (at == std::string::npos) continue;
      const std::size_t start = at + key.size();
      values.push_back(line.substr(start, line.find('"', start) - start));
    }
    return values;
  }

 private:
  std::string folder_;
  std::string caFile_;
  // Stays open for the life of the object; closing it in the destructor also collects the ended
  // process.
  FILE* pipe_ = nullptr;
  // 0 means that no id was read, and then nothing is killed.
  int pid_ = 0;
  int port_ = 0;
  int downPort_ = 0;
};

// The trace lines of a folder, recursively.
std::vector<std::string> TraceLines(const std::string& folder) {
  std::vector<std::string> lines;
  // The directory iterator throws on a missing folder, so that case is answered with no lines.
  // Lines keep their order within a file, while the order between files is that of the directory
  // walk.
  if (!std::filesystem::exists(folder)) return lines;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  return lines;
}

// Fixtures of the stand-in ({B} is its base URL).
const char* const kTenantT1 =
    R"({"t1": {"Appnest": {"url": "{B}/apps/"}, "Idrenna": {"url": "{B}/iam"}, "Kelvault": {"url": "{B}/kv"},)"
    R"( "Panorel": {"url": "{B}/dash"}}})";
// The tenant's id is the key of the object, so the id "pub" of the public tenant comes from this
// answer and not from an argument.
const char* const kPublicTenant = R"({"pub": {"Appnest": {"url": "{B}/apps"}, "Idrenna": {"url": "{B}/iam"}}})";
// Leads to "auth=1" in the printed record and lets the search for a public tenant go ahead.
const char* const kNotDelegated = R"({"t1": {"usingDelegatedAuthentication": false}})";
// Leads to "auth=2", and the public tenant is then not asked for: the row using it lists no
// request for kPublic.
const char* const kDelegated = R"({"t1": {"usingDelegatedAuthentication": true}})";
// Builds a list with one platform whose services include "rosecard", read as the apps listing's
// URL, and "atlasreg", read as the registry's URL. The extra text is placed straight after that
// platform inside the array, so it must bring its own leading comma, as in ", {...}".
std::string ListOf(const std::string& id, const std::string& extra = "") {
  return R"({"code": 0, "platforms": [{"id": ")" + id + R"(", "name": "Tenant One", "services": [)"
         R"({"id": "idrenna", "url": "{B}/iam"}, {"id": "kelvault", "url": "{B}/kv"},)"
         R"( {"id": "atlasreg", "url": "{B}/reg"}, {"id": "rosecard", "url": "{B}/apps"}]})" +
         extra + "]}";
}
// The body is inserted as JSON, not as a quoted string, so it must itself be valid JSON or the
// whole routes file breaks. The same holds for Status.
std::string Ok(const std::string& body) { return R"({"status": 200, "body": )" + body + "}"; }
std::string Status(int status, const std::string& body) {
  return R"({"status": )" + std::to_string(status) + R"(, "body": )" + body + "}";
}
std::string Routes(const std::vector<std::pair<std::string, std::string>>& routes) {
  std::string text = "{";
  // A length above 1 means that an entry already follows the opening brace, so a comma is needed.
  // One route gives {"a": x}, two give {"a": x, "b": y}, and none gives {}.
  for (const auto& [target, answer] : routes) text += (text.size() > 1 ? ", \"" : "\"") + target + "\": " + answer;
  return text + "}";
}
const std::string kInstanceT1 = "/reg/api/v1/platform/instance?id=t1";
const std::string kPublic = "/reg/api/v1/platform/public";
const std::string kType = "/iam/api/public/tenant/type";
const std::string kInfo = "/apps/api/v1/public/registry/info";
// The CAS stage asks here after a registry discovery, because the registry's "{B}/apps/" is turned
// into "{B}/apps/resources/AppsMngt". Where the argument AppnestURL itself names the listing, the
// shorter "/apps/api/v1/services" is asked instead.
const std::string kAppsServices = "/apps/resources/AppsMngt/api/v1/services";
// The three answers that a complete no-CAS stage needs for tenant t1, with the authentication type
// left to the caller. Other targets have no route, so a scenario that also asks the apps listing
// either adds one through WithRoute or expects the 404.
std::string RegistryRoutes(const char* type = kNotDelegated, const std::string& more = "") {
  return Routes({{kInstanceT1, Ok(kTenantT1)}, {kPublic, Ok(kPublicTenant)}, {kType, Ok(type)}}).substr(0) +
         more;
}
// Removes the closing brace and appends one more entry. The comma is written without a check, so
// the given routes must already hold at least one entry.
std::string WithRoute(std::string routes, const std::string& target, const std::string& answer) {
  routes.pop_back();
  return routes + ", \"" + target + "\": " + answer + "}";
}

struct Scenario {
  // Also used as the scenario's folder name, as the first part of its URLs and inside the shell
  // command, so it must be unique and made of plain letters and digits.
  const char* name;
  std::string routes;
  // Goes into the shell command without quotes, so that several pairs split into separate words; a
  // value with spaces would need quotes of its own.
  std::string environment;  // VAR=value pairs for env
  std::string args;         // name=value|...
  std::string steps;
  std::vector<std::string> printed;   // lines the child prints (after "@@ ")
  std::vector<std::string> traces;    // substrings of trace lines, in order
  // Compared as a whole, unlike the two lists above, which allow other lines in between. One
  // request too many, missing or out of order fails the row.
  std::vector<std::string> requests;  // every request target, in order
  // Empty means that no ".next" file is written. The default lets the other rows leave this field
  // out.
  std::string nextRoutes = {};        // routes after the step "swap"
};

// Each row is a full scenario with its markers still unfilled, since the ports are known only at
// run time. Failed requests appear in the traces as negated HTTP statuses in 32-bit hexadecimal:
// 0xfffffe6c is -404, 0xfffffe6d is -403 and 0xfffffe70 is -400. Entries in printed and traces
// must follow the order in which the child produces them.
std::vector<Scenario> Scenarios() {
  const std::string listT1 = Routes({{"/apps/api/v1/services", Ok(ListOf("t1"))}});
  return {
      {"Origin1FromAtlasregUrl", RegistryRoutes(), "", "AtlasregURL={B}/reg|tenant=t1|Url={B}/other",
       "data,nocas,record,publish,data",
       {"data=0x8007139f origin=0", "nocas=1", "user origin=1 tenant=t1 completed=0 name= auth=1",
        "user apps={B}/apps/resources/AppsMngt registry={B}/reg", "user url1={B}/dash url7={B}/iam url12={B}/kv",
        "public=1", "public origin=1 tenant=pub", "env VIZOZIZAVARA_DUZ_IZI={B}/iam", "env ZYLPLMBO_EXTAUTH=1",
        "arg tenant=t1", "arg AppnestURL={B}/apps/resources/AppsMngt", "arg Url={B}/other",
        "arg AtlasregURL={B}/reg", "data=0x00000001 origin=1"},
       {"ZYLSysGetCurrentTenantDataNoCAS: has been called before the reset of the data",
        "ZYLSysTenantDataSingletonInitNoCAS: Start(AppName=<", "Tenant id found from arg tenant=t1",
        "InitDataFromArgs: Services will be retrieved from AtlasregURL={B}/reg", "SetEnvValuesFromSingleton: Start",
        "SetEnvValuesFromSingleton: added arg AppnestURL={B}/apps/resources/AppsMngt",
        "SetEnvValuesFromSingleton: incorrect integrity arg Url={B}/other while URl={B}/kv",
        "ZYLSysTenantDataSingletonInitNoCAS: Succeeded"},
       {kInstanceT1, kType, kPublic}},
      {"Origin2FromAppnestUrl", WithRoute(RegistryRoutes(), "/apps/api/v1/services", Ok(ListOf("t1"))), "",
       "AppnestURL={B}/apps|tenant=t1", "nocas,record,publish",
       {"nocas=1", "user origin=2 tenant=t1 completed=1 name=Tenant One", "user apps={B}/apps registry={B}/reg",
        "public=1", "arg AppnestURL={B}/apps", "arg Url={B}/kv", "arg AtlasregURL={B}/reg"},
       {"ZYLSysAtlasregFromAwareAppnest: URL {B}/apps/api/v1/public/registry/info failed with 0xfffffe6c",
        "InitDataFromArgs: Services will be retrieved from AppnestURL={B}/apps",
        "ExtractOneTenantData: tenant already has a Appnest ({B}/apps)", "SetEnvValuesFromSingleton: added arg Url="},
       {kInfo, "/apps/api/v1/services", kType, kPublic}},
      {"Origin1LearntFromTheAppsListing",
       WithRoute(RegistryRoutes(), kInfo, Ok(R"({"id": "t1", "services": [{"url": "{B}/reg"}]})")), "",
       "AppnestURL={B}/apps///", "nocas,record,publish",
       {"nocas=1", "user origin=1 tenant=t1", "arg tenant=t1"},
       {"Tenant id not found so initialized to OnPremise", "ZYLSysAtlasregFromAwareAppnest: Cloud tenant found: t1",
        "ZYLSysAtlasregFromAwareAppnest: AtlasregURL={B}/reg",
        "InitDataFromArgs: Services will be retrieved from AtlasregURL={B}/reg and tenant=t1 (from "
        "Appnest={B}/apps///)",
        "SetEnvValuesFromSingleton: added arg tenant=t1 previously "},
       {kInfo, kInstanceT1, kType, kPublic}},
      {"Origin3FromUrl",
       Routes({{"/onp/resources/AppsMngtRegistry/api/v1/platform/instance?id=OnPremise",
                Ok(R"({"OnPremise": {"appnest": {"url": "{B}/onp"}, "IDRENNA": {"url": "{B}/iam"},)"
                   R"( "kelvault": {"url": "{B}/onp"}}})")}}),
       "", "Url={B}/onp", "nocas,record,publish",
       {"nocas=1", "user origin=3 tenant=OnPremise", "user apps={B}/onp/resources/AppsMngt", "public=0",
        "arg tenant=OnPremise", "arg AppnestURL=(none)", "arg AtlasregURL={B}/onp/resources/AppsMngtRegistry"},
       {"ZYLSysTenantData: Services will be retrieved from Url arg leading to "
        "RegistryUrl={B}/onp/resources/AppsMngtRegistry"},
       {"/onp/resources/AppsMngtRegistry/api/v1/platform/instance?id=OnPremise"}},
      {"Origin4UnderZylServicesIgnoresAtlasregUrl",
       Routes({{"/kv/resources/AppsMngt/api/v1/services", Ok(ListOf("OnPremise"))}}), "ZYL_SERVICES=1",
       "Url={B}/kv|AtlasregURL={B}/reg", "nocas,record",
       {"nocas=1", "user origin=4 tenant=OnPremise completed=1", "public=0"},
       {"InitDataFromArgs: Services will be retrieved from Url arg leading to AppnestURL={B}/kv/resources/AppsMngt"},
       {"/kv/resources/AppsMngt/api/v1/services"}},
      {"Origin7FromArguments", "", "", "tenant=VqCloudID|Url={B}/kv|CasUrl={B}/iam|AtlasregURL={B}/reg|AppnestURL={B}/apps",
       "nocas,cas,record,publish",
       {"nocas=1", "cas=1", "user origin=7 tenant=VqCloudID", "user url1= url7={B}/iam url12={B}/kv",
        "env VIZOZIZAVARA_DUZ_IZI={B}/iam", "arg tenant=VqCloudID"},
       {"InitDataFromArgs: Tenant VqCloudID so services will be retrieved from args VqCloudID",
        "ZYLSysTenantDataSingletonInitNoCAS: Succeeded", "ZYLSysTenantDataSingletonInitCAS: Already CAS initialized"},
       {}},
      {"NoArgumentAtAll", "", "", "", "data,nocas,id,cas",
       {"data=0x8007139f origin=0", "nocas=0", "id=OnPremise cloud=0", "cas=0"},
       {"Tenant id not found so initialized to OnPremise",
        "ZYLSysTenantData: Not origin URL found to retrieve the services",
        "InitFullFromArgs: Not origin URL found to retrieve the services", "ResetNoCAS of singleton data failed",
        "ZYLSysTenantDataSingletonInitNoCAS: FAILED", "ZYLSysGetCurrentTenantId still not static",
        "ZYLSysTenantDataSingletonInitCAS: no-CAS initialization KO", "ZYLSysTenantDataSingletonInitCAS: FAILED"},
       {}},
      {"AFailingRegistryFallsBackOncePerProcess", Routes({{kInstanceT1, Status(500, R"({"code": 7})")}}), "",
       "AtlasregURL={B}/reg|tenant=t1|AppnestURL={B}/apps", "nocas,nocas",
       {"nocas=0", "nocas=0"},
       {"InitFromAtlasreg: call to Atlasreg failed (-500)", "InitFullFromArgs: Atlasreg failed, fallback with Appnest ({B}/apps)",
        "ExtractError: result 0xfffffe6c with code 99 message no route", "ZYLSysTenantDataSingletonInitNoCAS: FAILED",
        "InitFromAtlasreg: call to Atlasreg failed (-500)", "ZYLSysTenantDataSingletonInitNoCAS: FAILED"},
       {kInstanceT1, "/apps/api/v1/services", kInstanceT1}},
      {"TheFallbackReadsTheAppsListing", WithRoute(Routes({{kInstanceT1, Status(503, "{}")}}), "/apps/api/v1/services",
                                                   Ok(ListOf("t1"))),
       "", "AtlasregURL={B}/reg|tenant=t1|AppnestURL={B}/apps", "nocas,record",
       {"nocas=1", "user origin=6 tenant=t1 completed=1 name=Tenant One"},
       {"InitFullFromArgs: Atlasreg failed, fallback with Appnest ({B}/apps)"},
       {kInstanceT1, "/apps/api/v1/services", kType, kPublic, "/apps/api/v1/public/services"}},
      {"ErrorCode4Under403IsPartial", Routes({{"/apps/api/v1/services", Status(403, R"({"code": 4})")}}), "",
       "AppnestURL={B}/apps|tenant=t1", "list", {"list=0x00000001 count=0"},
       {"ExtractError: result 0xfffffe6d with code 4"}, {"/apps/api/v1/services"}},
      {"AnotherErrorCodeFails",
       Routes({{"/apps/api/v1/services", Status(403, R"({"code": 5, "message": "not yours"})")}}), "",
       "AppnestURL={B}/apps|tenant=t1", "list", {"list=0x80004005 count=0"},
       {"ExtractError: result 0xfffffe6d with code 5 message not yours"}, {"/apps/api/v1/services"}},
      {"AnErrorWithoutCodeIsABadAnswer", Routes({{"/apps/api/v1/services", Status(400, R"({"x": 1})")}}), "",
       "AppnestURL={B}/apps|tenant=t1", "list", {"list=0x803d0000 count=0"},
       {"ExtractError: result 0xfffffe70 with no code found"}, {"/apps/api/v1/services"}},
      {"TheLoginPageIsRecognised",
       Routes({{"/apps/api/v1/services", R"({"status": 200, "headers": {"X-VQ-IAM-VERSION": "3"}, "body": )" +
                                             ListOf("t1") + "}"}}),
       "", "AppnestURL={B}/apps|tenant=t1", "list", {"list=0x803d0005 count=0"}, {}, {"/apps/api/v1/services"}},
      {"AListWithoutTheTenantAnswers1169", Routes({{"/apps/api/v1/services", Ok(ListOf("t9"))}}), "",
       "AppnestURL={B}/apps|tenant=t1", "list", {"list=0x00000491 count=1"}, {}, {"/apps/api/v1/services"}},
      {"DelegatedAuthenticationHasNoPublicTenant", RegistryRoutes(kDelegated), "", "AtlasregURL={B}/reg|tenant=t1",
       "nocas,record", {"nocas=1", "user origin=1 tenant=t1 completed=0 name= auth=2", "public=0"}, {},
       {kInstanceT1, kType}},
      {"CasRemovesAnUnlistedPublicTenant", WithRoute(RegistryRoutes(), kAppsServices, Ok(ListOf("t1"))), "",
       "AtlasregURL={B}/reg|tenant=t1", "cas,record",
       {"cas=1", "user origin=1 tenant=t1 completed=1 name=Tenant One", "public=0"},
       {"ResetCAS: public tenant not listed by Rosette so exposition removed",
        "ZYLSysTenantDataSingletonInitCAS: Succeeded"},
       {kInstanceT1, kType, kPublic, kAppsServices}},
      {"ForcePublicKeepsAnUnlistedPublicTenant", WithRoute(RegistryRoutes(), kAppsServices, Ok(ListOf("t1"))),
       "ZYL_SERVICES_FORCEPUBLIC=1", "AtlasregURL={B}/reg|tenant=t1", "cas,record",
       {"cas=1", "public=1", "public origin=1 tenant=pub completed=0"},
       {"ResetCAS: public tenant not listed by Rosette but forced through env var"},
       {kInstanceT1, kType, kPublic, kAppsServices}},
      {"CasListingBothCompletesBoth",
       WithRoute(RegistryRoutes(), kAppsServices,
                 Ok(ListOf("t1", R"(, {"id": "pub", "name": "Public", "services": [{"id": "x", "url": "{B}/x"}]})"))),
       "", "AtlasregURL={B}/reg|tenant=t1", "cas,cas,record",
       {"cas=1", "user origin=1 tenant=t1 completed=1 name=Tenant One", "public=1",
        "public origin=1 tenant=pub completed=1 name=Public"},
       {}, {kInstanceT1, kType, kPublic, kAppsServices}},
      {"CasListingNeitherFails", WithRoute(RegistryRoutes(), kAppsServices, Ok(ListOf("t7"))), "",
       "AtlasregURL={B}/reg|tenant=t1", "cas,cas",
       {"cas=0", "cas=0"}, {"ExtractInitValues: 0 completed tenant on 2 candidats", "ZYLSysTenantDataSingletonInitCAS: FAILED"},
       {kInstanceT1, kType, kPublic, kAppsServices, kAppsServices}},
      {"TenantIdFollowsTheArgumentWithQmbTvxIn", "", "QMB_TVX_IN=1", "tenant=t1", "id,tenant=t2,id",
       {"id=t1 cloud=1", "id=t2 cloud=1"}, {}, {}},
      {"TenantIdStaysWithoutQmbTvxIn", "", "", "tenant=t1", "id,tenant=t2,id",
       {"id=t1 cloud=1", "id=t1 cloud=1"}, {"ZYLSysGetCurrentTenantId static: t1"}, {}},
      {"TheTenantIdIsOneEncodedValue",
       Routes({{"/reg/api/v1/platform/instance?id=a%26b%3Dc", Ok(R"({"a&b=c": {"Idrenna": {"url": "{B}/iam"},)"
                                                                 R"( "Appnest": {"url": "{B}/apps"}}})")}}),
       "", "AtlasregURL={B}/reg|tenant=a&b=c", "registry", {"registry=0x00000001"}, {},
       {"/reg/api/v1/platform/instance?id=a%26b%3Dc"}},
      {"AnAnswerAbove8MiBIsRefused", Routes({{kInstanceT1, R"({"status": 200, "size": 9437184})"}}), "",
       "AtlasregURL={B}/reg|tenant=t1", "registry", {"registry=0x803d0000"},
       {"ParseAnswer: answer above 8388608 bytes refused"}, {kInstanceT1}},
      {"SixteenThreadsShareOneDiscovery", RegistryRoutes(), "", "AtlasregURL={B}/reg|tenant=t1", "threads",
       {"threads=16"}, {}, {kInstanceT1, kType, kPublic}},
      {"AFailedStageIsTriedAgain", Routes({{kInstanceT1, Status(503, "{}")}}), "", "AtlasregURL={B}/reg|tenant=t1",
       "nocas,swap,nocas", {"nocas=0", "nocas=1"},
       {"ZYLSysTenantDataSingletonInitNoCAS: FAILED", "ZYLSysTenantDataSingletonInitNoCAS: Succeeded"},
       {kInstanceT1, kInstanceT1, kType, kPublic}, RegistryRoutes()},
      {"AStageFailedWhileTheRegistryWasDownIsTriedAgain", RegistryRoutes(), "", "AtlasregURL={D}/reg|tenant=t1",
       "nocas,up,nocas", {"nocas=0", "nocas=1"},
       {"InitFromAtlasreg: call to Atlasreg failed (", "ZYLSysTenantDataSingletonInitNoCAS: FAILED",
        "ZYLSysTenantDataSingletonInitNoCAS: Succeeded"},
       {kInstanceT1, kType, kPublic}},
  };
}

// Checks what a scenario's child printed, traced and asked against the row.
void CheckScenario(const Scenario& scenario, const StandIn& standIn, const std::string& folder, int status,
                   const std::string& output) {
  SCOPED_TRACE(scenario.name);
  // Ends the check of this scenario when the child failed, since its output would be incomplete.
  // The caller's loop still goes on to the next one.
  ASSERT_EQ(status, 0) << output;
  const auto fill = [&](const std::string& text) { return standIn.Fill(text, scenario.name); };
  // Printed lines, in order.
  std::vector<std::string> printed;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    // Keeps the lines written by the steps and cuts their three-character mark; the test
    // framework's own output is left out.
    if (line.rfind("@@ ", 0) == 0) printed.push_back(line.substr(3));
  }
  std::size_t at = 0;
  for (const std::string& line : printed) {
    // Moves forward by at most one expectation per line, so order counts and unexpected lines are
    // skipped. "user origin=1 tenant=t1" is met by "user origin=1 tenant=t1 completed=0 name=
    // auth=1" because a matching start is enough.
    if (at < scenario.printed.size() && line.rfind(fill(scenario.printed[at]), 0) == 0) ++at;
  }
  // The position equals the size just when every expectation was met; otherwise it points at the
  // first one that was not.
  EXPECT_EQ(at, scenario.printed.size()) << "missing \"" << (at < scenario.printed.size() ? scenario.printed[at] : "")
                                         << "\" in\n" << output;
  // Traces, in order.
  const std::vector<std::string> traceLines = TraceLines(folder + "/traces");
  at = 0;
  for (const std::string& line : traceLines) {
    // The text may stand anywhere in a trace line. Two equal entries in a row need two separate
    // lines, which is how a row that fails twice proves that both attempts were traced.
    if (at < scenario.traces.size() && line.find(fill(scenario.traces[at])) != std::string::npos) ++at;
  }
  std::string allTraces;
  for (const std::string& line : traceLines) allTraces += line + "\n";
  EXPECT_EQ(at, scenario.traces.size()) << "missing \"" << (at < scenario.traces.size() ? scenario.traces[at] : "")
                                        << "\" in\n" << allTraces;
  // Every request, counted.
  EXPECT_EQ(standIn.Targets(scenario.name), scenario.requests) << output << allTraces;
}

// The headers of the registry request, in order, and those of the others
// (the requests of the scenario "Origin1FromAtlasregUrl").
void CheckHeaderOrder(const std::vector<std::string>& lines) {
  // Must stop here on a wrong count, because the three lines are indexed below. They are the
  // registry's tenant request, the authentication type request and the registry's public request,
  // in that order.
  ASSERT_EQ(lines.size(), 3u);
  // Searched as one unbroken piece of the logged header list, so a changed order or another header
  // in between fails the check.
  const std::string common = R"(["Cache-Control", "no-cache"], ["Accept", "application/json, */*"], )"
                             R"(["Content-Type", "application/json;charset=UTF-8"])";
  EXPECT_NE(lines[0].find(common + R"(, ["x-requested-with", "registry-native-cpp-1.0.0"])"), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find(common), std::string::npos) << lines[1];
  // The authentication type request goes to the identity service and must not carry the header
  // that marks registry requests.
  EXPECT_EQ(lines[1].find("x-requested-with"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("x-requested-with"), std::string::npos) << lines[2];
}

// Every scenario in a process of its own (discovery and the driver choice
// are once per process), with the default driver over HTTPS against one
// stand-in; four children run at a time. The table is run in three shares
// (every third row), so that each test stays short.
class ZYLSysTenantDataScenarios : public ::testing::TestWithParam<int> {};

// Works in three phases: this thread prepares all folders and commands, four threads run the
// children, and this thread checks the results after joining them. Expectations on the scenarios
// therefore run on one thread and report in table order.
TEST_P(ZYLSysTenantDataScenarios, GiveTheirResultsTracesAndRequests) {
  SKIP_WITHOUT_TEST_SEAMS();  // the stand-in's certificate authority is given through a seam
  std::vector<Scenario> scenarios;
  const std::vector<Scenario> table = Scenarios();
  // Share 0 takes rows 0, 3, 6 and so on, share 1 takes rows 1, 4, 7, and share 2 the rest. The
  // step of 3 must equal the number of shares instantiated below, or rows would be left out or run
  // twice.
  for (std::size_t i = GetParam(); i < table.size(); i += 3) scenarios.push_back(table[i]);
  http_testing::ScratchFolder scratch;
  // Declared after the scratch folder and so destroyed before it: the server has stopped by the
  // time the folder it serves from is given up.
  StandIn standIn(scratch.Path());
  struct Run {
    std::string folder;
    // Starts at -1 so that a run whose status was not filled in cannot pass as a success.
    int status = -1;
    std::string output;
  };
  // Sized before the threads start. Each thread then writes to elements of its own and the vector
  // does not move, so no lock is needed.
  std::vector<Run> runs(scenarios.size());
  std::vector<std::string> commands(scenarios.size());
  for (std::size_t i = 0; i < scenarios.size(); ++i) {
    const Scenario& scenario = scenarios[i];
    const auto fill = [&](const std::string& text) { return standIn.Fill(text, scenario.name); };
    runs[i].folder = standIn.Prepare(scenario.name, scenario.routes);
    if (!scenario.nextRoutes.empty()) {
      standIn.WriteRoutes(runs[i].folder + "/routes.json.next", scenario.name, scenario.nextRoutes);
    }
    // The child inherits the parent's environment, so variables that would steer discovery, the
    // driver or a proxy are removed first. The scenario's own pairs come last and can set one
    // again, as "ZYL_SERVICES=1" does. Single quotes keep the shell from acting on "|" and "&" in
    // the arguments, so no quoted value may contain a single quote.
    commands[i] = "env -u ZYL_SERVICES -u ZYL_TENANT -u LT_ONLINE_INSTANCE -u QMB_TVX_IN -u HTTPDriver "
                  "-u http_proxy -u https_proxy -u HTTP_PROXY -u HTTPS_PROXY ZYLLD_HTTP_CA_FILE='" +
                  standIn.CaFile() + "' QALTraceDir='" + runs[i].folder +
                  "/traces' ZYLSysTrace='-f trace.txt Services' DISCOVERY_ROUTES='" + runs[i].folder +
                  "/routes.json' DISCOVERY_BASE='" + fill("{B}") + "' DISCOVERY_STEPS='" + scenario.steps +
                  "' DISCOVERY_ARGS='" + fill(scenario.args) + "' " + scenario.environment;
  }
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> runners;
  for (int i = 0; i < 4; ++i) {
    runners.emplace_back([&] {
      // The atomic counter hands out each index once, so a thread that finishes a short scenario
      // takes the next one. A thread stops when it draws an index past the end.
      for (std::size_t k; (k = next++) < scenarios.size();) {
        runs[k].status = http_testing::RunSelf(commands[k], "ZYLSysTenantDataChild.Run", &runs[k].output);
      }
    });
  }
  // Results are read only after all the threads have ended, which also makes their writes visible
  // here.
  for (std::thread& runner : runners) runner.join();
  for (std::size_t i = 0; i < scenarios.size(); ++i) {
    CheckScenario(scenarios[i], standIn, runs[i].folder, runs[i].status, runs[i].output);
    if (std::string(scenarios[i].name) == "Origin1FromAtlasregUrl") CheckHeaderOrder(standIn.Lines(scenarios[i].name));
  }
}

// The values are the starting rows of the shares and belong with the step of 3 in the test. The
// second argument names the tests Share0, Share1 and Share2.
INSTANTIATE_TEST_SUITE_P(Table, ZYLSysTenantDataScenarios, ::testing::Values(0, 1, 2),
                         [](const ::testing::TestParamInfo<int>& info) { return "Share" + std::to_string(info.param); });

// ---- The readers, fed directly --------------------------------------------------

ZYLSysJSONValue Json(const char* text) {
  // This object is gone when the value is used by the caller, so the value must not depend on it.
  ZYLSysJSON document;
  ZYLSysJSONValue value;
  EXPECT_EQ(document.Parse(value, text), 0) << text;
  return value;
}

TEST(ZYLSysServicesRetrieving, RegistryNamesAreFoundInUpperOrLowerCase) {
  ZYLSysServicesRetrieving work;
  const ZYLSysJSONValue tenant = Json(
      R"({"APPNEST": {"url": "https://a//"}, "IDRENNA": {"url": "https://i"}, "kelvault": {"url": "https://k"},)"
      R"( "Panorel": {"nourl": 1}})");
  std::uint32_t found = 0;
  // The three bits make 0x1082. "Panorel" has no "url", so bit 1 stays unset, found becomes 0x1080
  // and the result is 1 for a partial find. The apps listing has no bit of its own: its URL goes
  // into appsListingUrl, with the trailing slashes replaced by "/resources/AppsMngt".
  const std::uint32_t wanted = (1u << 1) | (1u << 7) | (1u << 12);
  EXPECT_EQ(work.ExtractOneRegTenantData(wanted, tenant, &found, false), 1);
  EXPECT_EQ(found, (1u << 7) | (1u << 12));
  EXPECT_EQ(work.UserTenant().urls[7], "https://i");
  EXPECT_EQ(work.UserTenant().urls[12], "https://k");
  EXPECT_EQ(work.UserTenant().urls[1], "");
  EXPECT_EQ(work.UserTenant().appsListingUrl, "https://a/resources/AppsMngt");
}

TEST(ZYLSysServicesRetrieving, ASingleMemberRegistryTenantSeemsUnknown) {
  ZYLSysServicesRetrieving work;
  std::uint32_t found = 7;
  // An unknown tenant is answered with an error object in place of services, and {"code": 4} with
  // its single member is refused as such. The second object has two members and one known service
  // out of the 32 wanted, so it counts as a partial find.
  EXPECT_EQ(work.ExtractOneRegTenantData(kZYLSysAllServices, Json(R"({"code": 4})"), &found, false), E_INVALIDARG);
  EXPECT_EQ(work.ExtractOneRegTenantData(kZYLSysAllServices, Json(R"({"Idrenna": {"url": "u"}, "x": 1})"), &found,
                                         false),
            1);
}

TEST(ZYLSysServicesRetrieving, ErrorAnswersDecode) {
  struct Case {
    ZYLSysResult request;
    const char* body;  // null: none
    ZYLSysResult expected;
  };
  // Code 4 means a partial result only together with status 403; under 401 it is a failure. A code
  // that is missing or is a string, and a body that is not JSON, are bad answers. No body and an
  // empty body are both plain failures, as there is nothing to decode.
  const Case cases[] = {
      {-403, R"({"code": 4})", 1},
      {-401, R"({"code": 4})", E_FAIL},
      {-403, R"({"code": 5, "message": "m"})", E_FAIL},
      {-403, R"({"message": "m"})", kZYLSysServicesBadAnswer},
      {-403, R"({"code": "4"})", kZYLSysServicesBadAnswer},
      {-403, "<html>", kZYLSysServicesBadAnswer},
      {-403, nullptr, E_FAIL},
      {-403, "", E_FAIL},
  };
  for (const Case& c : cases) {
    // A new object for each case, so that nothing kept from one answer can affect the next.
    ZYLSysServicesRetrieving work;
    // A string must not be built from a null pointer, so "" stands in here, and the call below
    // passes a null pointer for that case instead.
    const std::string body = c.body != nullptr ? c.body : "";
    EXPECT_EQ(work.ExtractError(c.request, c.body != nullptr ? &body : nullptr), c.expected)
        << (c.body != nullptr ? c.body : "(null)");
  }
}

// The services array mixes in a number, an entry whose id is a number and an "atlasreg" without a
// URL. All of these must be passed over without failing the platform, and the later "atlasreg"
// with a URL must still be used. The id "iam" fills slot 7, just as "idrenna" does in ListOf.
TEST(ZYLSysServicesRetrieving, APlatformIsReadIntoARecord) {
  ZYLSysServicesRetrieving work;
  ZYLSysTenantData record;
  std::uint32_t found = 0;
  const ZYLSysJSONValue platform = Json(
      R"({"id": "t1", "name": "T\u00e9nant", "services": [3, {"id": 5}, {"id": "rosecard", "url": "https://r/"},)"
      R"( {"id": "atlasreg"}, {"id": "atlasreg", "url": "https://reg"}, {"id": "iam", "url": "https://i"}]})");
  EXPECT_EQ(work.ExtractOneTenantData(1u << 7, platform, &record, &found), 0);
  // The JSON escape for U+00E9 is stored as the two UTF-8 bytes C3 A9.
  EXPECT_EQ(record.tenantName, "T\xc3\xa9nant");
  EXPECT_EQ(record.urls[7], "https://i");
  EXPECT_EQ(record.appsListingUrl, "https://r/resources/AppsMngt");
  EXPECT_EQ(record.registryUrl, "https://reg");
  // A platform with an empty services array is a bad answer, not a tenant with nothing found.
  EXPECT_EQ(work.ExtractOneTenantData(1u << 7, Json(R"({"id": "t1", "name": "n", "services": []})"), &record, &found),
            kZYLSysServicesBadAnswer);
  // Asking for no service at all is refused as an invalid argument, even though the platform
  // itself is well formed.
  EXPECT_EQ(work.ExtractOneTenantData(0, platform, &record, &found), E_INVALIDARG);
}

TEST(ZYLSysServicesRetrieving, UrlsAreTracedWithoutQueryValues) {
  // Names stay and values go. A parameter without "=" gains one, so "y" is traced as "y=".
  EXPECT_EQ(ZYLSysServicesUrlForTrace("https://r/api?id=secret&x=1&y"), "https://r/api?id=&x=&y");
  EXPECT_EQ(ZYLSysServicesUrlForTrace("https://r/api"), "https://r/api");
}

}  // namespace
