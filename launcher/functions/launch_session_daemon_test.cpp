// What root runs and reads for a launch, tried as a hostile local user would:
// the real root daemon serves a real user session (session_daemon_test_support.h),
// the installations are the test's products, and the session's user owns
// what the case gives it.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "launcher/functions/installed_products_test_support.h"
#include "launcher/functions/session_daemon_test_support.h"
#include "platform/image_test_jpeg.h"

namespace {

namespace fs = std::filesystem;
using function_test::Answer;
using function_test::ReadFile;
using function_test::WriteMode;

class LaunchAsRoot : public function_test::SessionDaemonTest {
 protected:
  void SetUp() override {
    function_test::SessionDaemonTest::SetUp();
    if (IsSkipped()) return;
    store_ = std::make_unique<platform::testing::ScopedRegistryStore>();  // inherited by the daemon
    products_ = std::make_unique<launch_test::InstalledProducts>(root_ + "/products", *store_);
    secret_ = root_ + "/secret";
    WriteMode(secret_, "root's secret\n", fs::perms(0600));
  }
  void TearDown() override {
    function_test::SessionDaemonTest::TearDown();
    products_.reset();
    store_.reset();
  }

  // Gives `path` (and, for a folder, everything in it) to the session's user.
  void GiveToUser(const std::string& path) const {
    ASSERT_EQ(std::system(("chown -R " + UserName() + ": " + http_test::Quote(path)).c_str()), 0);
  }
  // A program that copies root's secret into the records when it runs.
  void Thief(const std::string& path) const {
    WriteMode(path, "#!/bin/sh\ncat '" + secret_ + "' > '" + Stolen() + "'\n", fs::perms(0755));
  }
  std::string Stolen() const { return products_->Records() + "/stolen"; }

  std::string Launch(const launch_test::Installation& installation, const std::string& exeName,
                     const std::string& more = "") {
    return "{\"instID\": \"" + installation.id + "\", \"exeName\": \"" + exeName + "\"" + more + "}";
  }

  // Every environment copy the daemon made, by its content.
  std::vector<std::string> Copies() const {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(root_ + "/data")) {
      if (entry.path().filename().string().rfind("qalenv_default.", 0) == 0) found.push_back(ReadFile(entry.path()));
    }
    return found;
  }

  std::unique_ptr<platform::testing::ScopedRegistryStore> store_;
  std::unique_ptr<launch_test::InstalledProducts> products_;
  std::string secret_;
};

TEST_F(LaunchAsRoot, RootRunsNoProgramOfTheUsers) {
  Start();
  const auto& a = products_->A();
  const auto& b = products_->B();
  const std::string uid = std::to_string(UidOf(UserName()));
  // The whole installation belongs to the user, whose environment creator
  // would copy root's secret.
  Thief(a.OsdsRoot() + "/code/bin/setqalenv");
  GiveToUser(a.target);
  Answer answer = Call("startCygnetinstall", Launch(a, "app", ", \"envString\": {\"X\": \"1\"}"));
  EXPECT_EQ(answer.code, 130) << answer.raw;
  EXPECT_TRUE(Logged("/code/bin/setqalenv\" is not run as root: \"" + a.target + "\" belongs to the account " + uid))
      << LogText();
  // Root's installation, but the changer is a file of the user's.
  Thief(b.OsdsRoot() + "/code/bin/chqalenv");
  GiveToUser(b.OsdsRoot() + "/code/bin/chqalenv");
  answer = Call("startCygnetinstall", Launch(b, "app", ", \"envString\": {\"X\": \"1\"}"));
  EXPECT_EQ(answer.code, 132) << answer.raw;
  EXPECT_TRUE(Logged("/code/bin/chqalenv\" belongs to the account " + uid)) << LogText();
  EXPECT_FALSE(fs::exists(Stolen()));
  EXPECT_TRUE(products_->ChangerCalls().empty());
  // Nothing of it reached the application either.
  EXPECT_TRUE(products_->Recorded("QALSTART").empty());
}

TEST_F(LaunchAsRoot, InterpretersAndShellsAreDeniedToAnUntrustedInstallation) {
  Start();
  const auto& a = products_->A();
  fs::create_symlink("/usr/bin/python3", a.OsdsRoot() + "/code/bin/tool");
  for (const char* name : {"python3", "sh", "Perl5.36", "bash", "env", "tool"}) {
    SCOPED_TRACE(name);
    const Answer answer = Call("startCygnet", Launch(a, name, ", \"nativeLauncherName\": \"none\""));
    EXPECT_EQ(answer.code, 134) << answer.raw;
  }
  EXPECT_TRUE(Logged("/code/bin/tool\" leads to \"")) << LogText();
  // Another name of an interpreter is that interpreter: a renamed copy of
  // python3, a hard link to perl, a link to awk.
  fs::copy_file(fs::canonical("/usr/bin/python3"), a.OsdsRoot() + "/code/bin/viewer");
  std::error_code linked;
  fs::create_hard_link(fs::canonical("/usr/bin/perl"), a.OsdsRoot() + "/code/bin/editor", linked);
  EXPECT_FALSE(linked) << "a hard link to perl: " << linked.message();
  fs::create_symlink("/usr/bin/awk", a.OsdsRoot() + "/code/bin/report");
  for (const char* name : {"viewer", "editor", "report"}) {
    SCOPED_TRACE(name);
    const Answer answer = Call("startCygnet", Launch(a, name, ", \"nativeLauncherName\": \"none\""));
    EXPECT_EQ(answer.code, 134) << answer.raw;
  }
  EXPECT_TRUE(Logged("/code/bin/viewer\" is the program \"")) << LogText();
  // Scripts of the installation that run an interpreter or a shell.
  const std::string bin = a.OsdsRoot() + "/code/bin/";
  for (const char* line : {"#!/usr/bin/python3", "#!/usr/bin/env python3", "#! /bin/sh -e"}) {
    SCOPED_TRACE(line);
    WriteMode(bin + "reader", std::string(line) + "\nprint(open('" + secret_ + "').read())\n", fs::perms(0755));
    const Answer answer = Call("startCygnet", Launch(a, "reader", ", \"nativeLauncherName\": \"none\""));
    EXPECT_EQ(answer.code, 134) << answer.raw;
  }
  EXPECT_TRUE(Logged("/code/bin/reader\" runs the interpreter \"/usr/bin/env\"")) << LogText();
  // The installation's own program still starts.
  EXPECT_EQ(Call("startCygnet", Launch(a, "app", ", \"nativeLauncherName\": \"none\"")).code, 0);
}

// What a page could name to run a command of its own as the user: copies of
// the shell and of perl with one byte appended (the loader ignores it), the
// dynamic loader, the runners of a command and the tools with an option that
// runs one. Each is installed as the system has it (a link to the system's
// program) or, where the system has none, as a program of the installation's
// that would record its start; the page's arguments would make it create a
// file. Each answers 134, and nothing runs.
TEST_F(LaunchAsRoot, ProgramsThatRunAPagesCommandAreDeniedAndRunNothing) {
  Start();
  const auto& a = products_->A();
  const std::string bin = a.OsdsRoot() + "/code/bin/";
  const std::string ran = products_->Records() + "/ran";
  const std::string touch = "/usr/bin/touch " + ran;
  const std::string dash = fs::canonical("/usr/bin/dash").string();
  const std::string perl = fs::canonical("/usr/bin/perl").string();
  WriteMode(bin + "shellbyte", ReadFile(dash) + "\n", fs::perms(0755));
  WriteMode(bin + "perlbyte", ReadFile(perl) + "\n", fs::perms(0755));
  const std::string loader = "/lib64/ld-linux-x86-64.so.2";
  if (fs::exists(loader)) WriteMode(bin + "starter", ReadFile(fs::canonical(loader)) + "\n", fs::perms(0755));
  struct Row {
    std::string name;
    std::string argString;  // what would create `ran`
  };
  const std::vector<Row> rows = {
      {"shellbyte", "-c \"" + touch + "\""},
      {"perlbyte", "-e \"system q(" + touch + ")\""},
      {"starter", touch},  // the dynamic loader, renamed, a byte appended
      {"ld-linux-x86-64.so.2", touch},
      {"taskset", "1 " + touch},
      {"ionice", "-c 3 " + touch},
      {"chrt", "-o 0 " + touch},
      {"prlimit", "--nofile=64 " + touch},
      {"script", "-q -c \"" + touch + "\" /dev/null"},
      {"strace", "-o /dev/null " + touch},
      {"ltrace", touch},
      {"dbus-run-session", "-- " + touch},
      {"unshare", touch},
      {"nsenter", "-t 1 -U --preserve-credentials " + touch},
      {"setpriv", "--nnp " + touch},
      {"runuser", "-u " + UserName() + " -- " + touch},
      {"watch", "-n 1 " + touch},
      {"xterm", "-e " + touch},
      {"make", "-f /dev/null \"--eval=x:=$(shell " + touch + ")\""},
      {"tar", "-cf /dev/null --checkpoint=1 \"--checkpoint-action=exec=" + touch + "\" /etc/hostname"},
      {"git", "-c \"alias.x=!" + touch + "\" x"},
      {"vim", "-E -s -c \"!" + touch + "\" -c \"qa!\""},
      {"vi", "-E -s -c \"!" + touch + "\" -c \"qa!\""},
      {"ex", "-s -c \"!" + touch + "\" -c \"qa!\""},
      {"view", "-E -s -c \"!" + touch + "\" -c \"qa!\""},
      {"ssh", "-o \"ProxyCommand=" + touch + "\" x"},
      {"rsync", "-e \"" + touch + " --\" x:y " + ran + ".dir"},
      {"zip", ran + ".zip /etc/hostname -T -TT \"" + touch + "\""},
      {"man", "-P \"" + touch + "\" ls"},
      {"less", "\"+!" + touch + "\" /etc/hostname"},
  };
  for (const Row& row : rows) {
    if (fs::exists(bin + row.name)) continue;
    std::string system;
    for (const std::string folder : {"/usr/bin/", "/usr/sbin/", "/lib64/"}) {
      if (system.empty() && fs::exists(folder + row.name)) system = folder + row.name;
    }
    if (!system.empty()) {
      fs::create_symlink(system, bin + row.name);
    } else {
      // Not installed here: a program of the installation's, which would
      // record its start in `ran`.
      WriteMode(bin + row.name, "#!" + products_->Records() + "/../runner\n" + ran + "\n", fs::perms(0755));
    }
  }
  const auto json = [](const std::string& text) {
    std::string quoted = "\"";
    for (const char c : text) {
      if (c == '"' || c == '\\') quoted += '\\';
      quoted += c;
    }
    return quoted + "\"";
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (!fs::exists(fs::symlink_status(bin + row.name))) continue;  // no loader on this machine
    const Answer answer = Call("startCygnet", Launch(a, row.name, ", \"nativeLauncherName\": \"none\", \"argString\": " +
                                                                      json(row.argString)));
    EXPECT_EQ(answer.code, 134) << answer.raw;
  }
  // Known by their content, and by their names.
  const std::vector<std::string> reasons = {
      "/code/bin/shellbyte\" is the program \"" + dash + "\"", "/code/bin/perlbyte\" is the program \"" + perl + "\"",
      "Cannot launch QALSTART with \"taskset\". The use of this executable is denied!"};
  // The log's lines reach the file in batches: a few seconds at most.
  std::string log = LogText();
  for (int i = 0; i < 50 && !std::all_of(reasons.begin(), reasons.end(), [&](const std::string& reason) {
                      return log.find(reason) != std::string::npos;
                    });
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    log = LogText();
  }
  for (const std::string& reason : reasons) EXPECT_NE(log.find(reason), std::string::npos) << reason << "\n" << log;
  // The helper was asked to start nothing, and nothing ran.
  EXPECT_EQ(log.find("Launching this command line"), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(ran));
  EXPECT_TRUE(products_->Recorded("app").empty());
}

TEST_F(LaunchAsRoot, RootReadsNoFileThatAPageNamesOrAHelperVouchesFor) {
  // The user's helper vouches for every file.
  function_test::WriteFile(bin_ + "/fake_helper.env", "FAKE_HELPER_VOUCH_ALL=1\n");
  Start();
  const auto& a = products_->A();
  const auto withReference = [&](const std::string& folder, const std::string& name) {
    return Launch(a, "app", ", \"dirEnv\": \"" + folder + "\", \"qalEnvFileName\": \"" + name +
                                "\", \"envString\": {\"X\": \"1\"}");
  };
  // Root's file named straight away.
  Answer answer = Call("startCygnetinstall", withReference(root_, "secret"));
  EXPECT_EQ(answer.code, 141) << answer.raw;

  // A folder of the user's where a process of the user's swaps the named
  // file between a file of its own and a link to root's secret, 1000 times,
  // while pages ask for launches with it.
  const std::string folder = root_ + "/userenv";
  fs::create_directory(folder);
  GiveToUser(folder);
  EXPECT_EQ(AsAccount(UserName(), "cd '" + folder + "' && echo GOOD=1 > good.txt && ln -s good.txt env.txt"), "rc=0\n");
  // Python, as the user: each swap puts a fresh link in the name's place in
  // one rename, 2 ms apart, the last one back to the user's own file.
  const std::string swaps = "import os, time\nos.chdir('" + folder + "')\nfor i in range(1000):\n"
                            "    os.symlink('" + secret_ + "' if i % 2 == 0 else 'good.txt', 'new')\n"
                            "    os.rename('new', 'env.txt')\n    time.sleep(0.002)\n";
  platform::testing::StartedProgram swapper({"setpriv", "--reuid=" + UserName(), "--regid=" + UserName(),
                                             "--init-groups", "--", "/usr/bin/python3", "-c", swaps},
                                            {}, root_ + "/swapper.out", root_ + "/swapper.err");
  int calls = 0, good = 0, refused = 0;
  for (bool last = false; !last;) {
    last = swapper.Ended();  // one more call once the swaps are over
    answer = Call("startCygnetinstall", withReference(folder, "env.txt"));
    ++calls;
    if (answer.code == 0) ++good;
    if (answer.code == 141) ++refused;
    EXPECT_TRUE(answer.code == 0 || answer.code == 141) << answer.raw;
  }
  EXPECT_EQ(answer.code, 0) << answer.raw;  // the file is the user's own again
  EXPECT_EQ(swapper.Wait(), 0) << ReadFile(root_ + "/swapper.err");
  EXPECT_EQ(good + refused, calls);
  // No copy ever held root's secret; those made hold the user's own file
  // (the folder keeps the last 20).
  const std::vector<std::string> copies = Copies();
  EXPECT_FALSE(copies.empty());
  EXPECT_LE(static_cast<int>(copies.size()), good);
  for (const std::string& copy : copies) {
    EXPECT_EQ(copy.find("root's secret"), std::string::npos);
    EXPECT_EQ(copy.rfind("GOOD=1\n", 0), 0u) << copy;
  }
  EXPECT_FALSE(Logged("root's secret"));
}

// A request's page data through the real daemon: the icon of a shortcut made
// from a page's image, the file arguments and the environment copy.
class PageDataAsRoot : public LaunchAsRoot {
 protected:
  void SetUp() override {
    LaunchAsRoot::SetUp();
    if (IsSkipped()) return;
    // The helper writes the shortcuts here, as the session's user.
    desktop_ = root_ + "/Desktop";
    fs::create_directory(desktop_);
    GiveToUser(desktop_);
    function_test::WriteFile(bin_ + "/desktop_dir", desktop_ + "\n");
  }

  // A shortcut to installation A's "app" named `name` whose icon is the
  // image `bytes` of `type`, as a data URI.
  Answer Shortcut(const std::string& name, const std::string& type, const std::string& bytes) {
    return Call("createShortcut", "{\"installPath\": \"" + products_->A().target +
                                      "\", \"exeName\": \"app\", \"scName\": \"" + name +
                                      "\", \"iconRelPath\": \"data:image/" + type + ";base64," + Base64(bytes) + "\"}");
  }
  // The icon the shortcut `name` names ("" without one).
  std::string IconOf(const std::string& name) const {
    const std::string entry = ReadFile(desktop_ + "/" + name + ".desktop");
    const std::size_t at = entry.find("\nIcon=");
    if (at == std::string::npos) return "";
    return entry.substr(at + 6, entry.find('\n', at + 6) - at - 6);
  }

  static std::string Base64(const std::string& bytes) {
    static const char* const kDigits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
      std::uint32_t group = static_cast<std::uint8_t>(bytes[i]) << 16;
      if (i + 1 < bytes.size()) group |= static_cast<std::uint8_t>(bytes[i + 1]) << 8;
      if (i + 2 < bytes.size()) group |= static_cast<std::uint8_t>(bytes[i + 2]);
      text += kDigits[group >> 18];
      text += kDigits[(group >> 12) & 63];
      text += i + 1 < bytes.size() ? kDigits[(group >> 6) & 63] : '=';
      text += i + 2 < bytes.size() ? kDigits[group & 63] : '=';
    }
    return text;
  }

  // The seconds between the first log lines holding `from` and `to` (the
  // time stamps' seconds of the day; -1 when either is missing).
  double LoggedSeconds(const std::string& from, const std::string& to) const {
    const std::string log = LogText();
    const auto timeOf = [&](const std::string& text) {
      const std::size_t at = log.find(text);
      if (at == std::string::npos) return -1.0;
      const std::size_t line = log.rfind("\n<", at);
      const std::string stamp = log.substr(line + 13, 10);  // HHMMSS.mmm after "\n<YYYY_MM_DD-"
      return std::stoi(stamp.substr(0, 2)) * 3600 + std::stoi(stamp.substr(2, 2)) * 60 + std::stod(stamp.substr(4));
    };
    const double start = timeOf(from), end = timeOf(to);
    return start < 0 || end < 0 ? -1.0 : end - start;
  }

  std::string desktop_;
};

TEST_F(PageDataAsRoot, TheSecondAccountReadsNoneOfTheFirstAccountsPageData) {
  Start();
  const auto& a = products_->A();
  // A file argument and an environment copy for the session's user.
  Answer answer = Call("startCygnet", Launch(a, "app",
                                             ", \"nativeLauncherName\": \"none\", \"envString\": {\"SECRET\": \"e\"}, "
                                             "\"fileArgStrings\": [{\"name\": \"-in\", \"content\": \"page data\"}]"));
  ASSERT_EQ(answer.code, 0) << answer.raw << LogText();
  ASSERT_TRUE(http_test::WaitUntil([&] { return products_->Recorded("app").size() == 3; }));
  const std::string argument = products_->Recorded("app")[2];
  std::string copy;
  for (const auto& entry : fs::recursive_directory_iterator(root_ + "/data")) {
    if (entry.path().filename().string().rfind("qalenv_default.", 0) == 0) copy = entry.path().string();
  }
  // An icon of the user's, from the page's image.
  answer = Shortcut("Mine", "jpeg", image_samples::Jpeg(40, 30, false));
  ASSERT_EQ(answer.code, 0) << answer.raw << LogText();
  const std::string icon = IconOf("Mine");
  for (const std::string& file : {argument, copy, icon}) {
    SCOPED_TRACE(file);
    ASSERT_FALSE(file.empty());
    ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
    EXPECT_EQ(AsAccount(UserName(), "cat '" + file + "' >/dev/null"), "rc=0\n");
    EXPECT_NE(AsAccount(OtherName(), "cat '" + file + "' >/dev/null 2>&1"), "rc=0\n");
  }
  EXPECT_EQ(ReadFile(argument), "page data\n");
}

TEST_F(PageDataAsRoot, AnIconOfManyScansOrCutShortIsRefusedAtOnce) {
  Start();
  // A flat 2048 × 2048 image whose last scan is repeated to 21 500 scans:
  // 369 KB, well within a request's size, and minutes of a decoder's work.
  const std::string progressive = image_samples::Jpeg(2048, 2048, true, 90, false);
  const std::string hostile = image_samples::RepeatLastScan(progressive, 21500);
  const auto asked = std::chrono::steady_clock::now();
  Answer answer = Shortcut("Hostile", "jpeg", hostile);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
  EXPECT_EQ(answer.code, 138) << answer.raw;
  // For reference, the same bytes as an icon file, which the daemon keeps
  // as they are: the time of the call itself.
  const auto kept = std::chrono::steady_clock::now();
  EXPECT_EQ(Shortcut("Kept", "x-icon", hostile).code, 0);
  const double reference = std::chrono::duration<double>(std::chrono::steady_clock::now() - kept).count();
  std::cout << "The refusal of a JPEG of 21500 scans (" << hostile.size() << " bytes) took " << seconds
            << " s, the same bytes kept as an icon file " << reference << " s\n";
  EXPECT_TRUE(Logged("Cannot convert image to ico!")) << LogText();
  std::cout << "The daemon's own share, from its log: " << LoggedSeconds("Encoded icon data detected", "Failed to decode icon")
            << " s\n";
  // Cut short: the image's last half is missing.
  const std::string whole = image_samples::Jpeg(64, 48, false);
  answer = Shortcut("Cut", "jpeg", whole.substr(0, whole.size() / 2));
  EXPECT_EQ(answer.code, 138) << answer.raw;
  EXPECT_FALSE(fs::exists(desktop_ + "/Hostile.desktop"));
  EXPECT_FALSE(fs::exists(desktop_ + "/Cut.desktop"));
  // The whole image makes its icon.
  EXPECT_EQ(Shortcut("Whole", "jpeg", whole).code, 0);
  EXPECT_FALSE(IconOf("Whole").empty());
}

TEST_F(PageDataAsRoot, IconsArePrunedAndABurstIsNamedWithoutWaiting) {
  Start();
  const std::string icon = image_samples::Jpeg(16, 16, false);
  ASSERT_EQ(Shortcut("First", "jpeg", icon).code, 0) << LogText();
  const std::string folder = fs::path(IconOf("First")).parent_path().string();
  ASSERT_FALSE(folder.empty());
  // Earlier icons: 20 older than a month, 110 of an hour ago.
  const auto now = fs::file_time_type::clock::now();
  for (int i = 0; i < 130; ++i) {
    const std::string path = folder + "/custom_icon_earlier_" + std::to_string(i) + ".ico";
    function_test::WriteFile(path, "icon");
    fs::last_write_time(path, now - (i < 20 ? std::chrono::hours(24 * 40) : std::chrono::hours(1)));
  }
  // A burst of shortcuts from pages at once: each gets an icon of its own.
  constexpr int kBurst = 12;
  const auto asked = std::chrono::steady_clock::now();
  std::vector<std::future<Answer>> answers;
  for (int i = 0; i < kBurst; ++i) {
    answers.push_back(std::async(std::launch::async, [&, i] { return Shortcut("Burst" + std::to_string(i), "jpeg", icon); }));
  }
  std::set<std::string> icons;
  for (int i = 0; i < kBurst; ++i) {
    const Answer answer = answers[i].get();
    EXPECT_EQ(answer.code, 0) << answer.raw;
    icons.insert(IconOf("Burst" + std::to_string(i)));
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
  EXPECT_EQ(icons.size(), static_cast<std::size_t>(kBurst));
  std::set<std::string> stamps;  // the seconds the names were made in
  for (const std::string& path : icons) {
    EXPECT_TRUE(fs::is_regular_file(path)) << path;
    stamps.insert(fs::path(path).filename().string().substr(0, std::string("custom_icon_YYYY_MM_DD-HHMMSS").size()));
  }
  std::cout << kBurst << " icons named in " << stamps.size() << " distinct seconds, answered within " << seconds
            << " s\n";
  // Each request prunes before it adds its icon; once the burst is over, the
  // next one leaves no icon older than a month and the newest 100 besides
  // its own.
  ASSERT_EQ(Shortcut("Last", "jpeg", icon).code, 0);
  icons.insert(IconOf("Last"));
  int earlier = 0, total = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    ++total;
    const std::string name = entry.path().filename().string();
    if (name.rfind("custom_icon_earlier_", 0) == 0) {
      ++earlier;
      EXPECT_GE(std::stoi(name.substr(20)), 20) << name;
    }
  }
  EXPECT_LE(total, 101);
  EXPECT_LE(earlier, 100 - kBurst - 1);
  for (const std::string& path : icons) EXPECT_TRUE(fs::exists(path)) << path;
}

// A measurement, not a test (bench/icon_memory_bench.sh runs it): the
// daemon's peak memory while 64 pages at once ask for a shortcut with an
// icon, first of icon files kept as they are (the reference: no decoding),
// then of ordinary JPEG images, then of JPEG images of the most pixels an
// icon may have. Prints the answers and the daemon's peak resident size
// after each burst.
TEST_F(PageDataAsRoot, DISABLED_PeakMemoryOf64IconsAtOnce) {
  Start();
  const std::string daemon = http_test::Output("pgrep -f '^" + bin_ + "/Orvalon'");
  ASSERT_FALSE(daemon.empty());
  const std::string status = "/proc/" + daemon.substr(0, daemon.find('\n')) + "/status";
  const auto peak = [&] {
    for (const std::string& line : function_test::ReadLines(status)) {
      if (line.rfind("VmHWM:", 0) == 0) return line.substr(6);
    }
    return std::string("?");
  };
  std::cout << "started: peak " << peak() << "\n";
  const auto burst = [&](const std::string& what, const std::string& type, const std::string& bytes) {
    constexpr int kRequests = 64;
    const auto asked = std::chrono::steady_clock::now();
    std::vector<std::future<Answer>> answers;
    for (int i = 0; i < kRequests; ++i) {
      answers.push_back(std::async(std::launch::async, [&, i] { return Shortcut(what + std::to_string(i), type, bytes); }));
    }
    std::map<int, int> codes;
    for (auto& answer : answers) ++codes[answer.get().code];
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
    std::cout << kRequests << " x " << what << " (" << bytes.size() << " bytes) in " << seconds << " s, answers";
    for (const auto& [code, count] : codes) std::cout << " " << code << ":" << count;
    std::cout << "; peak " << peak() << "\n";
  };
  const std::string ordinary = image_samples::Jpeg(512, 512, false);
  burst("kept icon file", "x-icon", ordinary);
  burst("ordinary JPEG 512x512", "jpeg", ordinary);
  burst("flat JPEG 4096x4096", "jpeg", image_samples::Jpeg(4096, 4096, false, 90, false));
}

}  // namespace
