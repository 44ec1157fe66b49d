// A whole installation on the real road: curl sends "installMedia" to the
// real root daemon, which serves a user session (tools/user-session.sh) and
// has the real Tessmire of that user look the medium up at the platform's
// HTTPS stand-in, download it into the user's own media folder and start the
// installer as the user; the installer's pipe server runs as root and
// registers the product when the installer asks over its pipe.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#if defined(ORVALON_BINARY) && defined(TESSMIRE_BINARY) && defined(MEDIACHECK_PROGRAM) && \
    defined(MEDIACHECK_TEST_PRIVATE_KEY)

#include "launcher/foundation/json_driver.h"
#include "launcher/functions/installed_products_test_support.h"
#include "launcher/install/install_daemon_test_support.h"
#include "platform/test_seams_test_support.h"

namespace {

namespace fs = std::filesystem;

using InstallSession = install_test::InstallSessionFixture;

// Opens the desktop entry `shortcut` as the desktop does (gio launch, run by
// `asUser`): product A's launcher starts with each argument the daemon gave
// it, unchanged, though the product's folder name holds a blank.
void OpensAndStartsProductA(const std::string& asUser, const std::string& shortcut,
                            const launch_test::InstalledProducts& products) {
  const std::string started = products.Records() + "/QALSTART.args";
  fs::remove(started);
  EXPECT_EQ(http_test::Output("(" + asUser + "gio launch " + http_test::Quote(shortcut) + ") 2>&1; echo rc=$?"),
            "rc=0\n")
      << function_test::ReadFile(shortcut);
  ASSERT_TRUE(http_test::WaitUntil([&] { return !function_test::ReadFile(started).empty(); }))
      << function_test::ReadFile(shortcut);
  std::vector<std::string> argv;
  const std::string recorded = function_test::ReadFile(started);
  for (std::size_t from = 0, end; (end = recorded.find('\0', from)) != std::string::npos; from = end + 1) {
    argv.push_back(recorded.substr(from, end - from));
  }
  ASSERT_GE(argv.size(), 4u) << function_test::ReadFile(shortcut);
  EXPECT_EQ(argv[0], products.A().OsdsRoot() + "/code/bin/QALSTART");
  EXPECT_EQ(argv[1], "-run");
  EXPECT_EQ(argv[2], "app");
  EXPECT_EQ(argv.back(), "-nowindow");
}

TEST_F(InstallSession, TheUsersHelperDownloadsAndTheInstallerRunsAsTheUser) {
  SKIP_WITHOUT_TEST_SEAMS();
  EXPECT_EQ(Listed(), "0 []\n");
  const std::string archive = media_->Make("product", install_test::Fault::kNone);
  const function_test::Answer answer = Call("installMedia", install_test::kInstallRequest);
  ASSERT_EQ(answer.code, 0) << answer.raw << LogText() << HelperLog();
  EXPECT_EQ(Listed(), "0 ['/usr']\n");
  // The real helper of the session's user did the user's part.
  EXPECT_NE(http_test::Output("pgrep -u " + UserName() + " -f 'Tessmire run'"), "");
  const std::string uid = std::to_string(UidOf(UserName()));
  // The installer ran as the user, its pipe server as root.
  EXPECT_EQ(Owner(media_->InstallerRecord()), uid);
  EXPECT_EQ(Owner(media_->PipeServerRecord()), "0");
  EXPECT_NE(function_test::ReadFile(media_->InstallerRecord()).find("ZYLInstallerPipeName=VqInstallerAdminPipe_"),
            std::string::npos);
  // The medium came down into the user's own media folder, whole, and the
  // download's lock and temporary files are gone.
  std::string folder;
  for (const auto& entry : fs::recursive_directory_iterator(root_ + "/data")) {
    if (entry.path().filename() == "u" + uid && entry.path().parent_path().filename() == "Media") {
      folder = entry.path().string();
    }
  }
  ASSERT_FALSE(folder.empty()) << LogText();
  EXPECT_EQ(Owner(folder), uid);
  std::string left;
  for (const auto& entry : fs::directory_iterator(folder)) left += entry.path().filename().string() + " ";
  EXPECT_EQ(left.find(".lock"), std::string::npos) << left;
  EXPECT_EQ(left.find(".tmp"), std::string::npos) << left;
  bool lookedUp = false;
  for (const auto& line : service_->Requests()) lookedUp = lookedUp || line.find("::find") != std::string::npos;
  EXPECT_TRUE(lookedUp);
  EXPECT_NE(LogText().find("The user's media and CAF folders: \"" + folder + "\""), std::string::npos) << LogText();
}

// A shortcut made through the daemon to a product whose folder's name holds
// a blank is opened as the desktop opens it (gio launch, as the user): the
// product's program starts with each argument the daemon gave it, unchanged.
TEST_F(InstallSession, AShortcutMadeThroughTheDaemonStartsAProductWhosePathHoldsABlank) {
  SKIP_WITHOUT_TEST_SEAMS();
  if (http_test::Output("command -v gio >/dev/null && echo found") != "found\n") GTEST_SKIP() << "needs gio";
  const launch_test::InstalledProducts products(root_ + "/products", *store_);
  ASSERT_NE(products.A().target.find(' '), std::string::npos);
  const function_test::Answer answer =
      Call("createShortcut", "{\"installPath\": \"" + products.A().target +
                                 "\", \"exeName\": \"app\", \"scName\": \"Product A\"}");
  ASSERT_EQ(answer.code, 0) << answer.raw << LogText() << HelperLog();
  const std::string shortcut = user_->Home() + "/Desktop/Product A.desktop";
  ASSERT_EQ(Owner(shortcut), std::to_string(UidOf(UserName()))) << HelperLog();
  OpensAndStartsProductA(AsUser(false), shortcut, products);
}

// The same installation asked for by a page of the platform in the session
// user's own browser: headless Chromium runs as that user in the session,
// and the page calls the daemon's functions through the daemon's served
// page. First the page's identity is bound by its "vqlaunch" link, opened
// with the package's entry as the desktop would, as the user; then a product
// is installed, started, given a shortcut on the user's desktop that is
// opened as the desktop opens it, and uninstalled interactively; last, two
// calls name security servers outside the platform's domain and the user
// answers the real question on the session's X server. About two minutes on
// a loaded machine.
class LongInstallSession : public install_test::InstallSessionFixture {
 protected:
  bool WithDisplay() const override { return true; }

  // The calls a page makes, each {"id", "functionName", "params"} plus the
  // members in `more`.
  static std::string CallOf(const std::string& id, const std::string& function, const std::string& params,
                            const std::string& more = "") {
    return "{\"id\": \"" + id + "\", \"functionName\": \"" + function + "\", \"params\": " + params + more + "}";
  }
  static int CodeOf(const JSON::ValuePtr& answers, const std::string& id) {
    const JSON::ValuePtr answer = answers->GetMember(id);
    const JSON::ValuePtr code = answer ? answer->GetMember("returnCode") : nullptr;
    return code ? code->GetInt() : -1000;
  }
  static std::string TargetsOf(const JSON::ValuePtr& answers, const std::string& id) {
    const JSON::ValuePtr answer = answers->GetMember(id);
    const JSON::ValuePtr listed = answer ? answer->GetMember("content") : nullptr;
    std::string targets;
    if (listed) {
      for (const auto& product : listed->GetArrayValues()) targets += product->GetMember("targetPath")->GetString() + "|";
    }
    return targets;
  }
};

TEST_F(LongInstallSession, APageInTheUsersBrowserBindsInstallsStartsMakesAShortcutUninstallsAndAsksForTrust) {
  SKIP_WITHOUT_TEST_SEAMS();
  if (http_test::Output("command -v chromium gio Xvfb xdotool import >/dev/null && echo found") != "found\n") {
    GTEST_SKIP() << "needs chromium, gio, Xvfb, xdotool and import";
  }
  media_->Make("product", install_test::Fault::kNone);
  const launch_test::InstalledProducts products(root_ + "/products", *store_);
  const auto account = platform::FindUserByName(UserName());
  ASSERT_TRUE(account);
  const std::string uid = std::to_string(account->uid);
  const std::string page = root_ + "/page";
  fs::create_directories(page + "/profile");
  ASSERT_EQ(::chown((page + "/profile").c_str(), account->uid, account->gid), 0);
  // Product A uninstalls by its script: the run as the user records itself,
  // the cleanup as root also removes the product's registration. Its
  // installer's pipe server records the account it runs as.
  const std::string runs = products.Records() + "/uninstall.runs";
  const std::string keyFolder =
      store_->Key(platform::RegistryHive::kLocalMachine, "SOFTWARE\\Quorvane\\Cygnet\\GA1\\Full\\RegA").Folder();
  function_test::WriteMode(products.A().target + "/Uninstall.sh",
                           "#!/bin/sh\necho \"$1 $(id -u)\" >> " + http_test::Quote(runs) +
                               "\nif [ \"$1\" = CLEANUP ]; then rm -rf " + http_test::Quote(keyFolder) + "; fi\n",
                           fs::perms(0755));
  fs::create_directories(products.A().target + "/InstallData/installer");
  function_test::WriteMode(products.A().target + "/InstallData/installer/Kestrun",
                           "#!/bin/sh\nid -u > " + http_test::Quote(products.Records() + "/uninstall.server") +
                               "\nexec sleep 600\n",
                           fs::perms(0755));
  // Programs run as the user in the daemon's session, with a login's
  // environment.
  const std::string asUser = AsUser(true);
  function_test::WriteMode(page + "/chromium.sh", "#!/bin/sh\n" + asUser + "chromium \"$@\"\n", fs::perms(0755));
  std::string entry = function_test::ReadFile(std::string(TEST_SOURCE_DIR) + "/packaging/orvalon-bind.desktop");
  const std::string installed = "/usr/lib/orvalon/Tessmire";
  ASSERT_NE(entry.find(installed), std::string::npos);
  entry.replace(entry.find(installed), installed.size(), bin_ + "/Tessmire");
  function_test::WriteMode(page + "/orvalon-bind.desktop", entry, fs::perms(0644));
  function_test::WriteMode(page + "/bind.sh",
                           "#!/bin/sh\n" + asUser + "gio launch " + http_test::Quote(page + "/orvalon-bind.desktop") +
                               " \"$1\"\n",
                           fs::perms(0755));
  // The trust question is answered as the person at the desktop would, on
  // the session's display; its screenshots stay in the build folder.
  const std::string shots = std::string(TEST_BINARY_DIR) + "/screenshots/install_session";
  fs::create_directories(shots);
  function_test::WriteMode(page + "/prompt.sh",
                           "#!/bin/sh\nexec nsenter -t " + std::to_string(program_->Pid()) +
                               " -m -- env DISPLAY=" + kDisplay + " XAUTHORITY=/run/user/" + uid + "/Xauthority GUI_SCREENSHOTS=" + http_test::Quote(shots) + " python3 " +
                               http_test::Quote(std::string(TEST_SOURCE_DIR) + "/launcher/web/session_prompt_answer.py") +
                               " \"$@\"\n",
                           fs::perms(0755));
  const std::string trusted = std::string("https://") + service_test::kPartnerHost + "/security/decrypt";
  const std::string stranger = "https://crypt.stranger.example/security/decrypt";
  const std::string calls =
      CallOf("install", "installMedia", install_test::kInstallRequest) + ", " +
      CallOf("list", "discoverAllInstall", "{}") + ", " +
      CallOf("start", "startCygnet", "{\"instID\": \"" + products.A().id + "\", \"exeName\": \"app\"}") + ", " +
      CallOf("shortcut", "createShortcut",
             "{\"installPath\": \"" + products.A().target + "\", \"exeName\": \"app\", \"scName\": \"Product A: start?\"}") +
      ", " + CallOf("uninstall", "uninstall", "{\"installId\": \"" + products.A().id + "\", \"isInteractive\": true}") +
      ", " + CallOf("listAfter", "discoverAllInstall", "{}") + ", " +
      CallOf("always", "discoverAllInstall", "{}",
             ", \"castgc\": true, \"cryptws\": \"" + trusted + "\", \"prompt\": [\"alt+a\", \"trust-always\"]") +
      ", " +
      CallOf("refused", "discoverAllInstall", "{}",
             ", \"castgc\": true, \"cryptws\": \"" + stranger + "\", \"prompt\": [\"alt+n\", \"trust-no\"]");
  function_test::WriteFile(root_ + "/page.json",
                           "{\"folder\": \"" + page + "\", \"daemonPort\": " + std::to_string(port_) +
                               ", \"chromium\": \"" + page + "/chromium.sh\", \"bind\": \"" + page +
                               "/bind.sh\", \"prompt\": \"" + page + "/prompt.sh\", \"bindFirst\": true, "
                               "\"cryptws\": \"https://crypt.example/ws\", \"calls\": [" + calls + "]}");
  const std::string output =
      http_test::Output("python3 " + std::string(TEST_SOURCE_DIR) + "/launcher/web/session_page_scenario.py " + root_ +
                        "/page.json " + root_ + "/page_report.json 2>&1");
  const std::string reportText = function_test::ReadFile(root_ + "/page_report.json");
  JSON::Driver driver;
  ASSERT_TRUE(driver.Parse(reportText)) << output << reportText;
  const JSON::ValuePtr report = driver.GetRoot();
  ASSERT_EQ(report->GetMember("error"), nullptr) << reportText << LogText() << HelperLog();
  const JSON::ValuePtr answers = report->GetMember("answers");
  ASSERT_NE(answers, nullptr);
  const std::string log = LogText();

  // The binding link, opened as the user, started the helper that announced
  // itself for the page's identity; the daemon took it as the session's
  // helper, and it served the later calls.
  const std::string uuid = report->GetMember("version")->GetMember("uuid")->GetString();
  EXPECT_EQ(report->GetMember("bindingLink")->ToString(), "[\"vqlaunch://" + uuid + "\"]");
  ASSERT_TRUE(report->GetMember("bound") && report->GetMember("bound")->IsTrue()) << reportText << log;
  const std::string bound = "\"uuid\": \"" + uuid + "\", \"pid\": \"";
  const std::size_t at = log.find(bound);
  ASSERT_NE(at, std::string::npos) << log;
  const std::string pid = log.substr(at + bound.size(), log.find('"', at + bound.size()) - at - bound.size());
  EXPECT_EQ(Owner("/proc/" + pid), uid);
  EXPECT_NE(http_test::Output("ps -o args= -p " + pid).find(bin_ + "/Tessmire bind vqlaunch://" + uuid),
            std::string::npos);
  EXPECT_NE(log.find("The targeted process [" + pid + "] does come from our folder [" + bin_ +
                     "]. We will bind it to this rosetteID/session [session<7000|" + UserName() + ">]"),
            std::string::npos)
      << log;
  EXPECT_EQ(http_test::Output("pgrep -u " + UserName() + " -f 'Tessmire run'"), "") << "the daemon started another";
  const std::string helperLog = HelperLog();
  EXPECT_NE(helperLog.find("{" + pid + "|"), std::string::npos) << helperLog;

  // The installation through the helper, listed afterwards.
  EXPECT_EQ(CodeOf(answers, "install"), 0) << reportText << log << helperLog;
  EXPECT_EQ(CodeOf(answers, "list"), 0) << reportText;
  EXPECT_NE(TargetsOf(answers, "list").find("/usr|"), std::string::npos) << reportText;
  EXPECT_EQ(Owner(media_->InstallerRecord()), uid);
  EXPECT_EQ(Owner(media_->PipeServerRecord()), "0");
  // The product's program ran as the user on the session's display.
  EXPECT_EQ(CodeOf(answers, "start"), 0) << reportText << log;
  const std::string started = products.Records() + "/QALSTART.display";
  ASSERT_TRUE(http_test::WaitUntil([&] { return !function_test::ReadFile(started).empty(); })) << log;
  EXPECT_EQ(function_test::ReadFile(started), std::string(kDisplay) + "\n");
  EXPECT_EQ(function_test::ReadFile(products.Records() + "/QALSTART.uid"), uid + "\n");
  // The shortcut is the user's own entry on the user's desktop, its name
  // cleaned, and desktop-file-validate takes it.
  EXPECT_EQ(CodeOf(answers, "shortcut"), 0) << reportText << helperLog;
  const std::string shortcut = user_->Home() + "/Desktop/Product A  start .desktop";
  EXPECT_EQ(Owner(shortcut), uid) << http_test::Output("ls -laR " + http_test::Quote(user_->Home()));
  EXPECT_EQ(http_test::Output("desktop-file-validate " + http_test::Quote(shortcut) + " 2>&1; echo rc=$?"), "rc=0\n");
  // Opened as the desktop opens it, it starts the product, whose folder's
  // name holds a blank.
  OpensAndStartsProductA(asUser, shortcut, products);
  // The interactive uninstallation: the script as the user beside the pipe
  // server run as root, then its cleanup as root; the product is no longer
  // listed.
  EXPECT_EQ(CodeOf(answers, "uninstall"), 0) << reportText << log << helperLog;
  EXPECT_EQ(function_test::ReadFile(runs), "ONLINE " + uid + "\nCLEANUP 0\n") << log;
  EXPECT_EQ(function_test::ReadFile(products.Records() + "/uninstall.server"), "0\n");
  EXPECT_EQ(CodeOf(answers, "listAfter"), 0) << reportText;
  EXPECT_EQ(TargetsOf(answers, "listAfter").find(products.A().target + "|"), std::string::npos) << reportText;
  EXPECT_NE(TargetsOf(answers, "list").find(products.A().target + "|"), std::string::npos) << reportText;

  // The trust question: a real window on the session's display, answered
  // "Always" for the first server (the call runs, the server joins the
  // allowlist) and "No" for the second (nothing is decrypted).
  const JSON::ValuePtr prompts = report->GetMember("prompts");
  ASSERT_NE(prompts, nullptr);
  for (const char* id : {"always", "refused"}) {
    const JSON::ValuePtr prompt = prompts->GetMember(id);
    ASSERT_NE(prompt, nullptr) << id;
    EXPECT_EQ(prompt->GetMember("rc")->GetInt(), 0) << id << ": " << prompt->GetMember("output")->GetString();
  }
  EXPECT_TRUE(fs::exists(shots + "/trust-always.png"));
  EXPECT_TRUE(fs::exists(shots + "/trust-no.png"));
  EXPECT_EQ(CodeOf(answers, "always"), 0) << reportText << log << helperLog;
  EXPECT_NE(log.find("The user has accepted this URL: \"" + trusted + "\""), std::string::npos) << log;
  EXPECT_NE(CodeOf(answers, "refused"), 0) << reportText;
  EXPECT_NE(log.find("The user has refused this URL: \"" + stranger + "\""), std::string::npos) << log;
  EXPECT_EQ(function_test::ReadFile(bin_ + "/whiteList_url"), trusted + "\n");
  std::vector<std::string> decrypted;
  for (const auto& line : service_->Requests()) {
    if (line.rfind("/security/", 0) == 0) decrypted.push_back(line);
  }
  EXPECT_EQ(decrypted.size(), 1u) << reportText;
  // The decryption was the work of the helper the link started.
  bool byBoundHelper = false;
  for (std::size_t from = helperLog.find("{" + pid + "|"); from != std::string::npos && !byBoundHelper;
       from = helperLog.find("{" + pid + "|", from + 1)) {
    const std::string line = helperLog.substr(from, helperLog.find('\n', from) - from);
    byBoundHelper = line.find("\"action\": \"CallWS\"") != std::string::npos && line.find(trusted) != std::string::npos;
  }
  EXPECT_TRUE(byBoundHelper) << helperLog;
}

}  // namespace

#endif
